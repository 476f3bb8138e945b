// kalvo-sim: a simulated Modbus slave (one or more slave IDs) on a serial
// line (a pseudo-terminal it opens, or a given port), on TCP or on UDP.
#include "common/AtomicFile.h"
#include "common/IniFilesExt.h"
#include "common/ProgramVersion.h"
#include "common/StringListTypes.h"
#include "link/ModbusTypes.h"
#include "sim/SimGateway.h"
#include "sim/SimRectifier.h"
#include "sim/SimServer.h"

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace kalvo::sim;

namespace {
// Set only by the signal handler and read by every server loop and by the tick loop, so one SIGINT
// or SIGTERM stops all threads and lets main join them.
std::atomic<bool> gStop{false};

// Does nothing but store to the atomic flag, which is all a handler can safely touch here; the
// threads notice the flag on their own.
void onSignal(int) {
    gStop = true;
}

// Prints the usage; asked for with --help it goes to stdout and exits 0.
[[noreturn]] void usage(const std::string& fault) {
    // With a fault, the reason goes first and the usage text follows on stderr, and the exit code
    // is 2. Without one, the text goes to stdout and the exit code is 0.
    if (!fault.empty()) std::cerr << "kalvo-sim: " << fault << "\n";
    (fault.empty() ? std::cout : std::cerr)
        << "usage: kalvo-sim (--rtu [PORT] | --ascii [PORT] | --tcp HOST:PORT | --udp "
           "HOST:PORT)...\n"
           "                 [--ids 1,2,...] [--baud N] [--format 8E1] [--pace] [--serial "
           "ID:SN]...\n"
           "                 [--ident OBJ=TEXT]... [--fault F]...\n"
           "                 [--user UID:PASSWORD]... [--flash-fail N:STATUS] [--restart-ms MS]\n"
           "                 [--desc FILE (--type TABLEID --ids 1,2,...)... [--store DIR] [--tick "
           "MS]]\n"
           "  Without PORT a pseudo-terminal is opened and its path printed as 'port: PATH'.\n"
           "  --baud: 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800 or\n"
           "  921600 (a given port's rate; the last three where its driver takes them);\n"
           "  --format: 8E1, 8O1, 8N2, 8N1 (RTU, default 8E1), 7E1, 7O1, 7N2, 7N1\n"
           "  (ASCII, default 7E1).\n"
           "  --pace: on a pseudo-terminal, answer a request only once it would have crossed\n"
           "  the line at the baud rate the master set (--baud when it set none) and send the\n"
           "  reply a character at a time (start, data, parity and stop bits of --format).\n"
           "  A master's write to a pseudo-terminal returns at once, so its reply time-out\n"
           "  also covers the request's crossing (a real line drains first): long requests\n"
           "  need a longer --timeout there than on a real line.\n"
           "  --serial ID:SN gives device ID the serial number SN (default 1234567).\n"
           "  --ident OBJ=TEXT sets identification object OBJ (0..255: 0 vendor, 1 product\n"
           "  code, 2 revision, ...) of every device to TEXT.\n"
           "  Faults: no-reply, bad-crc, wrong-address, wrong-function, truncated,\n"
           "          exception=1..255, delay=0..600000, split=1..600000 (ms), wrong-tid,\n"
           "          wrong-length, drop; append *N to apply a fault to the next N requests only,\n"
           "          @M (before *N) to start it at the Mth request (exception=2@3*1: the third).\n"
           "  Users (UID decimal or 0x-prefixed hex) may open sessions for signed requests.\n"
           "  --flash-fail N:STATUS answers the Nth firmware block write with STATUS;\n"
           "  --restart-ms MS is how long a device is silent after programming (1500).\n"
           "  --clock-offset SECONDS starts every described device's clock that far off\n"
           "  this computer's (negative: behind).\n"
           "  With --desc each --type runs the following --ids as devices of that type of the\n"
           "  description file; --store keeps their non-volatile memory in DIR; the process\n"
           "  model moves every MS milliseconds (default 100).\n"
           "  --gateway ID:ID2,ID3,... makes device ID a gateway that answers tunnelled\n"
           "  requests (function 108) with plain simulated slaves ID2, ID3... behind it.\n"
           "  --event ID:NR:SECONDS (repeatable) puts message NR (-128..127) into the event\n"
           "  log of --type device ID, stamped SECONDS of running time.\n";
    std::exit(fault.empty() ? 0 : 2);
}

// Any parse error from stoi, trailing text or out-of-range value reaches the catch and ends the
// process through usage, so callers always get a value within min..max. Base 0 lets the prefix
// choose the base: 0x for hex, a leading 0 for octal.
int toInt(const std::string& s, const std::string& what, int min, int max) {
    try {
        size_t used = 0;
        int v = std::stoi(s, &used, 0);
        // A count left over means trailing characters, so "12ab" is refused instead of being read
        // as 12.
        if (used != s.size() || v < min || v > max) throw 0;
        return v;
    } catch (...) {
        usage("bad " + what + ": " + s);
    }
}

// A fault as the user wrote it: ParseFault reads the kind, the numbers are
// held to what each kind can mean here.
Fault checkedFault(const std::string& text) {
    std::string error;
    auto f = ParseFault(text, &error);
    if (!f) usage(error);
    // The suffixes are taken off the end first, '*' and then '@', so only "KIND=VALUE" is left in
    // body. Example: "exception=2@3*1" gives remaining 1, then skip 2 (the third request), then
    // value "2".
    std::string body = text, repeat, value;
    if (auto star = body.find('*'); star != std::string::npos) {
        repeat = body.substr(star + 1);
        body.resize(star);
        f->remaining = toInt(repeat, "repeat count (1 or more) in fault " + text, 1, 1000000000);
    }
    if (auto at = body.find('@'); at != std::string::npos) {
        f->skip =
            toInt(body.substr(at + 1), "start (1 or more) in fault " + text, 1, 1000000000) - 1;
        body.resize(at);
    }
    const auto eq = body.find('=');
    if (eq != std::string::npos) value = body.substr(eq + 1);
    // Reads the text after '=' in decimal only. A fault without '=' and a value outside the range
    // both end in usage.
    auto number = [&](const char* what, int min, int max) {
        const std::string range =
            std::string(what) + " from " + std::to_string(min) + " to " + std::to_string(max);
        if (eq == std::string::npos) usage("fault " + text + " needs " + range);
        try {
            size_t used = 0;
            const int v = std::stoi(value, &used, 10);
            if (used == value.size() && v >= min && v <= max) return v;
        } catch (...) {
        }
        usage("fault " + text + ": expected " + range);
    };
    switch (f->kind) {
    case FaultKind::Exception:
        f->value = number("an exception code", 1, 255);
        break;
    case FaultKind::Delay:
        f->value = number("a delay in ms", 0, 600000);
        break;
    case FaultKind::Split:
        // Split works without a value and pauses 50 ms by default. Delay and exception need one.
        f->value = eq == std::string::npos ? 50 : number("a pause in ms", 1, 600000);
        break;
    default:
        // The other kinds take no number, so a stray "=..." is refused rather than ignored.
        if (eq != std::string::npos) usage("fault " + body.substr(0, eq) + " takes no value");
    }
    return *f;
}

std::pair<std::string, int> hostPort(const std::string& s) {
    // The last colon is the split point, so the host part may itself contain colons ("::1:502"
    // gives host "::1", port 502). Port 0 passes here; the port printed at start is the one Bind
    // returns.
    auto colon = s.rfind(':');
    if (colon == std::string::npos) usage("expected HOST:PORT, got " + s);
    return {s.substr(0, colon), toInt(s.substr(colon + 1), "port", 0, 65535)};
}

// One transport as given on the command line. For rtu and ascii an empty where means a
// pseudo-terminal is opened instead of a named port.
struct Endpoint {
    std::string kind; // rtu, ascii, tcp, udp
    std::string where;
};
} // namespace

// The order is: read all options, check that they fit together, build the bus and its devices,
// open every transport, then run one thread per server (plus the model tick) until a signal.
int main(int argc, char** argv) {
    // Values are shown and typed with the user's decimal separator; stored
    // files keep their fixed format whatever the locale.
    std::setlocale(LC_ALL, "");
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<Endpoint> endpoints;
    std::vector<int> ids;
    std::vector<Fault> faults;
    std::vector<std::pair<int, std::string>> idents;
    std::map<uint16_t, std::string> users;
    // These defaults stand for "not given": baud 19200, flashFail {0,0}, restartMs -1 (keep the
    // device's own value), clockOffset empty.
    int baud = 19200;
    bool pace = false;
    std::string format;
    std::map<int, uint32_t> serialNumbers;
    std::string descFile, storeDir;
    std::vector<SimTypeAssignment> typed;
    int tickMs = 100;
    std::pair<int, int> flashFail{0, 0};
    int restartMs = -1;
    std::optional<int64_t> clockOffset;
    std::vector<std::pair<int, std::vector<int>>> gateways;
    struct TEventArg {
        int id, nr, seconds;
    };
    std::vector<TEventArg> events;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the option's value and moves i past it. When the option is the last argument,
        // usage ends the run.
        auto next = [&]() -> std::string {
            if (i + 1 >= args.size()) usage(a + " needs a value");
            return args[++i];
        };
        auto optionalNext = [&]() -> std::string {
            // A following argument is taken as PORT unless it starts with "--". So "--rtu --tcp
            // h:502" opens a pseudo-terminal and "--rtu /dev/ttyS0" opens the port.
            if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) return args[++i];
            return "";
        };
        if (a == "--rtu" || a == "--ascii")
            endpoints.push_back({a.substr(2), optionalNext()});
        else if (a == "--tcp" || a == "--udp")
            endpoints.push_back({a.substr(2), next()});
        else if (a == "--ids") {
            // Comma-separated ids, each 1..247. Ranges such as 5-7 are not parsed here and fail in
            // toInt.
            std::stringstream ss(next());
            std::string part;
            // After --type the ids are devices of that type.
            std::vector<int>& into = typed.empty() ? ids : typed.back().ids;
            while (std::getline(ss, part, ',')) into.push_back(toInt(part, "slave id", 1, 247));
            if (into.empty()) usage("--ids needs at least one id");
        } else if (a == "--desc")
            descFile = next();
        else if (a == "--type") {
            // A new --type is refused while the previous one still has no ids. The same check runs
            // again after the loop for the last --type.
            if (!typed.empty() && typed.back().ids.empty())
                usage("--type " + typed.back().type + " needs --ids");
            typed.push_back({next(), {}});
        } else if (a == "--store")
            storeDir = next();
        else if (a == "--gateway") {
            // The part before the colon is the gateway itself and the rest lists the ids it
            // tunnels to. Both parts are checked as slave ids.
            const std::string v = next();
            const auto colon = v.find(':');
            if (colon == std::string::npos) usage("expected ID:ID2,ID3,..., got " + v);
            std::vector<int> behind;
            std::stringstream ss(v.substr(colon + 1));
            std::string part;
            while (std::getline(ss, part, ',')) behind.push_back(toInt(part, "slave id", 1, 247));
            if (behind.empty()) usage("--gateway needs devices behind it");
            gateways.emplace_back(toInt(v.substr(0, colon), "gateway id", 1, 247), behind);
        } else if (a == "--flash-fail") {
            // The Nth block write of a firmware update answers STATUS.
            const std::string v = next();
            const auto colon = v.find(':');
            if (colon == std::string::npos) usage("expected N:STATUS, got " + v);
            flashFail = {toInt(v.substr(0, colon), "block number", 1, 1000000),
                         toInt(v.substr(colon + 1), "status", 1, 0xFFFF)};
        } else if (a == "--clock-offset") {
            // Seconds are turned into milliseconds in 64 bits, since 2000000000 s times 1000 would
            // overflow an int.
            clockOffset = int64_t{toInt(next(), "clock offset", -2000000000, 2000000000)} * 1000;
        } else if (a == "--restart-ms")
            restartMs = toInt(next(), "restart time", 0, 600000);
        else if (a == "--tick")
            tickMs = toInt(next(), "tick", 1, 60000);
        else if (a == "--baud") {
            const std::string v = next();
            // The range check alone is not enough: PortBaudOf must also know the rate, so 19200
            // passes and 20000 is refused.
            baud = toInt(v, "baud rate", 1, 921600);
            if (!kalvo::PortBaudOf(baud))
                usage("unknown baud rate " + v +
                      " (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800 "
                      "or 921600)");
        } else if (a == "--format")
            format = next();
        else if (a == "--pace")
            pace = true;
        else if (a == "--serial") {
            const std::string v = next();
            const auto colon = v.find(':');
            if (colon == std::string::npos) usage("expected ID:SN, got " + v);
            const int id = toInt(v.substr(0, colon), "slave id", 1, 247);
            const std::string sn = v.substr(colon + 1);
            // Read in 64 bits and then held to the 32-bit range of a serial number.
            unsigned long long number = 0;
            size_t used = 0;
            try {
                number = std::stoull(sn, &used, 10);
            } catch (...) {
                used = 0;
            }
            // stoull accepts a leading minus and wraps it, so '-' is refused explicitly. sn.empty
            // also catches "5:".
            if (sn.empty() || used != sn.size() || sn[0] == '-' || number > 0xFFFFFFFFull)
                usage("bad serial number: " + sn + " (0 to 4294967295)");
            // emplace fails for an id already present, so a second --serial for the same device is
            // refused.
            if (!serialNumbers.emplace(id, static_cast<uint32_t>(number)).second)
                usage("--serial for slave id " + std::to_string(id) + " given twice");
        } else if (a == "--event") {
            const std::string v = next();
            // When there is no first colon, the second search starts at npos and also fails, so
            // both cases end in the same usage message. Example: "5:-3:60" gives id 5, message -3,
            // 60 seconds.
            const auto c1 = v.find(':'), c2 = v.find(':', c1 == v.npos ? c1 : c1 + 1);
            if (c2 == std::string::npos) usage("expected ID:NR:SECONDS, got " + v);
            events.push_back({toInt(v.substr(0, c1), "slave id", 1, 247),
                              toInt(v.substr(c1 + 1, c2 - c1 - 1), "message number", -128, 127),
                              toInt(v.substr(c2 + 1), "seconds", 0, 2147483647)});
        } else if (a == "--fault")
            faults.push_back(checkedFault(next()));
        else if (a == "--ident") {
            std::string v = next();
            auto eq = v.find('=');
            if (eq == std::string::npos) usage("expected ID=TEXT, got " + v);
            idents.emplace_back(toInt(v.substr(0, eq), "object id", 0, 255), v.substr(eq + 1));
        } else if (a == "--user") {
            std::string v = next();
            auto colon = v.find(':');
            if (colon == std::string::npos) usage("expected UID:PASSWORD, got " + v);
            // Later --user options with the same uid replace the password of earlier ones.
            std::string uid = v.substr(0, colon);
            // Decimal or 0x-prefixed hex; a leading zero does not make it octal.
            if (uid.size() > 1 && uid[0] == '0' && uid[1] != 'x' && uid[1] != 'X')
                uid.erase(0, std::min(uid.find_first_not_of('0'), uid.size() - 1));
            users[static_cast<uint16_t>(toInt(uid, "user id", 0, 0xFFFF))] = v.substr(colon + 1);
        } else if (a == "--help" || a == "-h")
            usage("");
        else if (a == "--version") {
            const kalvo::TVersionInfo v;
            std::cout << "kalvo-sim " << v.asString() << "\n" << v.LegalCopyright << "\n";
            std::exit(0);
        } else
            usage("unknown option " + a);
    }
    // These checks need the whole command line, so they run after the loop. Without any --ids or
    // --type the bus gets a single plain slave 1.
    if (endpoints.empty()) usage("no transport given");
    if (!typed.empty() && typed.back().ids.empty())
        usage("--type " + typed.back().type + " needs --ids");
    if (!typed.empty() && descFile.empty()) usage("--type needs --desc FILE");
    if (!descFile.empty() && typed.empty()) usage("--desc needs --type TABLEID --ids ...");
    if (ids.empty() && typed.empty()) ids.push_back(1);
    // The frame format: what a given port is set to and what --pace counts.
    bool ascii = false;
    // The default frame format follows the transports: 7E1 if any endpoint is ASCII, otherwise
    // 8E1.
    for (auto& e : endpoints) ascii = ascii || e.kind == "ascii";
    kalvo::TTransMode mode = ascii ? kalvo::tm7E1 : kalvo::tm8E1;
    if (!format.empty()) {
        // The text is parsed and printed back, and only a format that matches itself after the
        // round trip is accepted.
        mode = kalvo::ShortStrToTransMode(format);
        if (!kalvo::SameText(kalvo::TransModeToShortStr(mode), format))
            usage("unknown frame format " + format + " (8E1, 8O1, 8N2, 8N1, 7E1, 7O1, 7N2, 7N1)");
        // 7-bit formats suit only --ascii and 8-bit formats only --rtu. TCP and UDP endpoints are
        // not checked.
        for (auto& e : endpoints)
            if ((e.kind == "ascii" || e.kind == "rtu") &&
                kalvo::TransModeIsAscii(mode) != (e.kind == "ascii"))
                usage("--format " + format + " does not suit --" + e.kind);
    }
    // These data, parity and stop bits are used both for pacing a pseudo-terminal and for setting
    // up a given port.
    const kalvo::TransModeInfo line = kalvo::TransModeSettings(mode);

    SimBus bus;
    // Every id may appear once: typed ids among themselves first, then plain ids against typed ids
    // and against each other.
    std::map<int, std::string> typeOf;
    for (auto& t : typed)
        for (int id : t.ids)
            if (!typeOf.emplace(id, t.type).second)
                usage("slave id " + std::to_string(id) + " given twice");
    std::set<int> plain;
    for (int id : ids)
        if (typeOf.count(id) || !plain.insert(id).second)
            usage("slave id " + std::to_string(id) + " given twice");
    std::vector<std::shared_ptr<SimRectifier>> models;
    try {
        // desc is non-null whenever typeOf has entries, because --type without --desc was refused
        // above, so *desc below is always valid.
        std::unique_ptr<kalvo::TFixedFormatMemIniFile> desc;
        if (!descFile.empty()) {
            std::string data, error;
            bool missing = false;
            if (!kalvo::ReadFileBytes(descFile, data, &error, &missing))
                throw std::runtime_error(descFile + ": " + (missing ? "no such file" : error));
            desc = std::make_unique<kalvo::TFixedFormatMemIniFile>();
            desc->SetText(data);
        }
        // Each type is read, and its warnings printed, once however many ids it has.
        std::map<std::string, SimTypeSection> sections;
        for (auto& [id, type] : typeOf) {
            SimDevice& d = bus.add(static_cast<uint8_t>(id));
            // try_emplace reports whether this is the first id of the type. Only then is the
            // section loaded and its warnings printed, so three ids of one type read it once.
            auto [at, first] = sections.try_emplace(type);
            if (first) at->second = LoadSimType(*desc, type);
            std::vector<std::string> warnings;
            models.push_back(SimRectifier::Attach(d, at->second, {storeDir}, &warnings));
            // Each typed device gets its own model; the clock offset is applied to each one.
            if (clockOffset) models.back()->setClockOffsetMs(*clockOffset);
            if (first)
                for (auto& w : warnings) std::cerr << "kalvo-sim: " << w << "\n";
        }
    } catch (const std::exception& ex) {
        std::cerr << "kalvo-sim: " << ex.what() << "\n";
        return 1;
    }
    // Plain devices are added after the typed ones. The loop below treats both kinds the same.
    for (int id : ids) bus.add(static_cast<uint8_t>(id));
    // Every id from 1 to 247 is visited, so options that apply to all devices reach typed and
    // plain ones alike. Identification texts are cut to 255 characters.
    for (int id = 1; id <= 247; ++id)
        if (SimDevice* d = bus.find(static_cast<uint8_t>(id))) {
            for (auto& [obj, text] : idents)
                d->identification[static_cast<uint8_t>(obj)] = text.substr(0, 255);
            d->auth.users = users;
            d->service.state.blockFailAt = flashFail.first;
            d->service.state.blockFailStatus = static_cast<uint16_t>(flashFail.second);
            // -1 means --restart-ms was not given, and the device keeps its own restart time.
            if (restartMs >= 0) d->service.state.restartMs = restartMs;
        }
    for (auto& [id, number] : serialNumbers) {
        // Typed devices get their serial number from their description, so only plain ids take
        // --serial.
        if (typeOf.count(id))
            usage("--serial: device " + std::to_string(id) +
                  " takes its serial number from its type");
        SimDevice* d = bus.find(static_cast<uint8_t>(id));
        if (!d) usage("--serial: " + std::to_string(id) + " is not one of the slave ids");
        d->serialNumber = number;
    }
    for (auto& [id, behind] : gateways) {
        SimDevice* d = bus.find(static_cast<uint8_t>(id));
        if (!d) usage("gateway " + std::to_string(id) + " is not one of the slave ids");
        // The ids behind the gateway are passed as given; they are not added to the bus here.
        SimGateway::Attach(*d, behind);
    }
    for (auto& f : faults) bus.addFault(f);
    for (const TEventArg& e : events) {
        SimDevice* d = bus.find(static_cast<uint8_t>(e.id));
        // Only --type devices carry a SimRectifier extension. For plain devices or unknown ids the
        // cast yields null, and the run ends.
        auto* model = d ? dynamic_cast<SimRectifier*>(d->extension.get()) : nullptr;
        if (!model) usage("--event: " + std::to_string(e.id) + " is not a --type device");
        model->logEvent(e.nr, static_cast<uint32_t>(e.seconds));
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // With SIGPIPE ignored, a write to a peer that has gone away no longer ends the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<SimSerialServer>> serials;
    std::vector<std::unique_ptr<SimIpServer>> ips;
    std::vector<std::thread> threads;
    // Transports are opened in command-line order and each prints its address. If one fails, the
    // run stops with exit 1 before any thread starts.
    try {
        for (auto& e : endpoints) {
            if (e.kind == "rtu" || e.kind == "ascii") {
                auto s = std::make_unique<SimSerialServer>(
                    bus, e.kind == "rtu" ? SerialFraming::Rtu : SerialFraming::Ascii);
                if (e.where.empty()) {
                    const std::string path = s->OpenPty();
                    // Bits per character are a start bit plus data, stop and parity bits; for 8E1
                    // that is 1+8+1+1 = 11.
                    if (pace)
                        s->SetPace({1 + line.dataBits + line.stopBits +
                                        (line.parity != kalvo::TParity::None ? 1 : 0),
                                    baud});
                    // std::endl flushes, so a script reading the output sees the path before any
                    // request arrives.
                    std::cout << "port: " << path << std::endl;
                } else {
                    // A real line keeps its own pace.
                    s->OpenPort(e.where, baud, line.dataBits,
                                line.parity == kalvo::TParity::None   ? 'N'
                                : line.parity == kalvo::TParity::Even ? 'E'
                                                                      : 'O',
                                line.stopBits);
                    std::cout << "port: " << e.where << std::endl;
                }
                serials.push_back(std::move(s));
            } else {
                auto [host, port] = hostPort(e.where);
                auto s = std::make_unique<SimIpServer>(bus, e.kind == "udp");
                int bound = s->Bind(host, port);
                // The printed port is the one Bind returns, which can differ from the one asked
                // for (for example when 0 was given).
                std::cout << e.kind << ": " << host << ":" << bound << std::endl;
                ips.push_back(std::move(s));
            }
        }
    } catch (const std::exception& ex) {
        std::cerr << "kalvo-sim: " << ex.what() << "\n";
        return 1;
    }
    // The lambdas hold references into serials and ips, which are not changed after this point, so
    // the references stay valid until the joins.
    for (auto& s : serials) threads.emplace_back([&s] { s->Run(gStop); });
    for (auto& s : ips) threads.emplace_back([&s] { s->Run(gStop); });
    // The model tick thread runs only when there are typed devices.
    if (!models.empty())
        threads.emplace_back([&bus, tickMs] {
            auto last = std::chrono::steady_clock::now();
            while (!gStop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(tickMs));
                const auto now = std::chrono::steady_clock::now();
                // The time actually passed, in seconds, is handed on rather than the nominal tick,
                // so late wake-ups do not slow the model.
                bus.tick(std::chrono::duration<double>(now - last).count());
                last = now;
            }
        });
    // Every thread ends once gStop is set, so main returns only after a signal.
    for (auto& t : threads) t.join();
    return 0;
}
