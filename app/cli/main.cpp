// kalvo-cli: the command-line master. Connection options first, then a command.
#include "Cli.h"
#include "CliOutput.h"

#include "common/ProgramVersion.h"
#include "link/IpModbusMasterProtocol.h"
#include "link/SerialModbusMasterProtocol.h"
#include "link/SerialPort.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

using namespace kalvo;
using namespace kalvo::cli;

namespace {

// Help text only. The options actually parsed are listed in kConnectionOptions and kFlags below.
const char* kConnectionUsage =
    "kalvo-cli [--rtu PORT | --ascii PORT | --tcp HOST[:PORT] [--reuse] | --udp HOST[:PORT]]\n"
    "          [--baud N] [--format 8E1] [--mode \"RS485 Auto\"] [--timeout T] [--tries N]\n"
    "          [--id-offset N] [--trace] COMMAND ...";

// What every command shares; `COMMAND --help` repeats it under the command's own text.
const char* kCommonHelp =
    "connection:\n"
    "  --rtu PORT, --ascii PORT  a serial port; --baud 1200..921600 (default 19200;\n"
    "      230400, 460800 and 921600 where the port's driver takes them),\n"
    "      --format 8E1 (RTU default), 7E1 (ASCII default), 8O1, 8N2, 8N1, 7O1, 7N2, 7N1\n"
    "      or the long texts \"8N1 RTU\", \"7E1 ASCII\" (any case),\n"
    "      --mode \"RS232\", \"RS485 Auto\" (default) or \"RS485 RTS\" (any case)\n"
    "  --tcp HOST[:PORT], --udp HOST[:PORT]  Modbus TCP or UDP, port 502 by default;\n"
    "      --reuse keeps one TCP connection for all requests\n"
    "  --timeout T   time-out for each reply, 250ms or 1.5s (a plain number is\n"
    "      milliseconds): 50 ms by default on RTU and ASCII, 1000 ms on TCP and UDP;\n"
    "      a device's own 50 ms turnaround comes on top\n"
    "  --tries N     attempts per request, 1..100 (default 1)\n"
    "  --id-offset N added to every slave ID on the wire (0..255, default 0)\n"
    "  --trace       every request and reply on stderr: the time of day, the frame\n"
    "      in hex (check sum included; ASCII frames as their bytes) and why a reply\n"
    "      was refused (\"refused: CRC\", \"reply refused: byte count\")\n"
    "slave IDs are 0..255; 0 is the broadcast address, which no device answers.\n"
    "register and coil addresses count from 0 (the address on the wire); read and\n"
    "write take --base 1 to count from 1 as mbpoll does.\n"
    "--output text|csv|json, where a command names it: text is the lines shown here;\n"
    "  csv a header row, then one row per record (RFC 4180 quoting); json one object\n"
    "  per line and record, keyed by the csv header. A value not read is \"(not read)\",\n"
    "  an empty field or null, never 0. Records are written as they happen; their\n"
    "  numbers have a decimal point whatever the locale (text shows the locale's).\n"
    "exit status: 0 ok, 1 the bus or the device failed, 2 bad arguments.\n";

// Lists each registered command's usage in the order the Registrar objects were constructed,
// between the connection synopsis and the shared help.
void printUsage(std::ostream& os) {
    os << "usage: " << kConnectionUsage
       << "\n       kalvo-cli COMMAND --help | help [COMMAND] | --version\n"
       << "commands:\n";
    for (auto& c : commands()) os << "  " << c.usage << "\n";
    os << kCommonHelp;
}

// A command that needs no connection gets a short exit-status line in place of the connection
// help.
void printCommandHelp(std::ostream& os, const Command& c) {
    os << "usage: kalvo-cli " << (c.needsConnection ? "[connection] " : "") << c.usage << "\n";
    if (!c.help.empty()) os << c.help << (c.help.back() == '\n' ? "" : "\n");
    if (c.needsConnection)
        os << kCommonHelp;
    else
        os << "exit status: 0 ok, 1 failed, 2 bad arguments.\n";
}

// The values are kept as typed and parsed only when a protocol is built. When no connection kind
// is given, --baud, --format, --mode, --timeout and --id-offset are ignored.
struct Connection {
    std::string kind; // rtu, ascii, tcp, udp
    std::string where;
    bool reuse = false;
    bool trace = false;
    std::optional<std::string> baud, format, mode, timeout, idOffset;
};

// The port defaults to 502. "plc:1502" gives ("plc", 1502) and "plc" gives ("plc", 502). A bad
// port throws UsageError.
std::pair<std::string, uint16_t> splitHost(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return {text, 502};
    return {text.substr(0, colon),
            static_cast<uint16_t>(parseInt(text.substr(colon + 1), "port", 1, 65535))};
}

// Upper case with runs of blanks as one space: "8n1  rtu" matches "8N1 RTU".
std::string normalised(const std::string& text) {
    // Leading blanks are dropped because n is still empty, and the trailing space is removed
    // below. For example, "  8n1\t rtu " gives "8N1 RTU".
    std::string n;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!n.empty() && n.back() != ' ') n += ' ';
        } else {
            n += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    while (!n.empty() && n.back() == ' ') n.pop_back();
    return n;
}

TTransMode parseFormat(const std::string& text) {
    const std::string n = normalised(text);
    // Only the user's text is normalised here; the library names are compared as they are.
    // parseMode normalises both sides.
    for (int i = 0; i < kTransModeCount; ++i) {
        const auto m = static_cast<TTransMode>(i);
        if (n == TransModeToShortStr(m) || n == TransModeToStr(m)) return m;
    }
    throw UsageError{"--format: unknown frame format " + text +
                     " (8E1, 8O1, 8N2, 8N1, 7E1, 7O1, 7N2, 7N1 or \"8N1 RTU\" ...)"};
}

TConnectionType parseMode(const std::string& text) {
    const std::string n = normalised(text);
    for (int i = 0; i < kConnectionTypeCount; ++i) {
        const auto t = static_cast<TConnectionType>(i);
        if (n == normalised(ConnectionTypeToStr(t))) return t;
    }
    throw UsageError{"--mode: unknown connection type " + text +
                     " (\"RS232\", \"RS485 Auto\" or \"RS485 RTS\")"};
}

std::unique_ptr<tModbusMasterProtocol> makeProtocol(const Connection& c) {
    // Serial-only options are refused on TCP and UDP, and --reuse on anything but TCP. A misplaced
    // option therefore ends with exit 2 instead of being silently ignored.
    if (c.reuse && c.kind != "tcp") throw UsageError{"--reuse applies to --tcp only"};
    if (c.kind == "rtu" || c.kind == "ascii") {
        std::unique_ptr<TSerialModbusBaseMasterProtocol> p;
        if (c.kind == "rtu")
            p = std::make_unique<TSerialModbusMasterProtocol>("cli");
        else
            p = std::make_unique<tSerialModbusAsciiMasterProtocol>("cli");
        p->SetPort(c.where);
        if (c.baud) {
            const long long bps = parseInt(*c.baud, "--baud", 1, 10000000);
            // parseInt only bounds the number. PortBaudOf maps it to a rate the port supports and
            // yields nothing for any other value.
            const std::optional<TBaud> baud = PortBaudOf(bps);
            if (!baud)
                throw UsageError{"--baud: " + *c.baud +
                                 " is not one of 1200 ... 115200, 230400, 460800, 921600"};
            p->SetBaudrate(*baud);
        }
        if (c.format) {
            const TTransMode m = parseFormat(*c.format);
            // The frame format must match the framing chosen: an ASCII format needs --ascii, and
            // any other format needs --rtu.
            if (TransModeIsAscii(m) != (c.kind == "ascii"))
                throw UsageError{"--format: " + *c.format + " needs " +
                                 (TransModeIsAscii(m) ? "--ascii" : "--rtu")};
            p->SetTransMode(m);
        } else if (c.kind == "ascii") {
            p->SetTransMode(tm7E1);
        }
        if (c.mode) p->SetConnectionType(parseMode(*c.mode));
        return p;
    }
    // Reached only for TCP and UDP; any serial option given with them is an error.
    for (auto& [given, what] :
         {std::pair{c.baud, "--baud"}, {c.format, "--format"}, {c.mode, "--mode"}})
        if (given) throw UsageError{std::string(what) + " applies to --rtu and --ascii only"};
    std::unique_ptr<tIpModbusMasterProtocol> p;
    if (c.kind == "tcp")
        p = std::make_unique<tTcpIpModbusMasterProtocol>("cli", c.reuse);
    else
        p = std::make_unique<tUdpIpModbusMasterProtocol>("cli");
    // A bad port in HOST:PORT throws here, before anything is opened.
    auto [host, port] = splitHost(c.where);
    p->SetAddress(host);
    p->SetPort(port);
    return p;
}

// Opens the protocol; for a serial port that cannot be opened the message
// keeps the program's text and adds the system's reason.
void open(tModbusMasterProtocol& protocol, const Connection& conn) {
    // Errors from Open are caught so that the port's connected state decides the outcome. The
    // caught text loses a leading "PORT: " because the final message already starts with the port
    // name.
    if (auto* serial = dynamic_cast<TSerialModbusBaseMasterProtocol*>(&protocol)) {
        std::string reason;
        try {
            serial->Comport().Open();
        } catch (const std::exception& e) {
            reason = e.what();
            // The port's own messages start with its name, said once already.
            if (reason.rfind(conn.where + ": ", 0) == 0) reason.erase(0, conn.where.size() + 2);
        }
        // A port that reports itself connected is accepted even if Open threw.
        if (serial->Comport().Connected()) return;
        throw ConnectionError{conn.where + ": Unable to open comport, in use by another program?" +
                              (reason.empty() ? "" : " (" + reason + ")")};
    }
    // A name that does not resolve is said as such, not as a server that
    // did not answer.
    std::string dotted;
    // Name resolution is checked first, so an unknown host gets its own message instead of a
    // failed connect. The resolved address is not used further here.
    if (!ResolveHostAddress(splitHost(conn.where).first, dotted))
        throw ConnectionError{"cannot connect to " + conn.where + " (unknown host)"};
    if (!protocol.Open()) {
        // Only TCP supplies a reason for a failed connect; UDP reports just the target.
        const auto* tcp = dynamic_cast<const tTcpIpModbusMasterProtocol*>(&protocol);
        const std::string why = tcp ? tcp->LastConnectError() : std::string();
        throw ConnectionError{"cannot connect to " + conn.where +
                              (why.empty() ? "" : " (" + why + ")")};
    }
}

// The options main consumes itself. Any other "--" option must be named by some command's usage or
// help text.
const std::set<std::string> kConnectionOptions = {"--rtu",       "--ascii",  "--tcp",  "--udp",
                                                  "--baud",      "--format", "--mode", "--timeout",
                                                  "--id-offset", "--tries"};
// Options that take no value.
const std::set<std::string> kFlags = {"--reuse", "--signed", "--hmac", "--unlock", "--trace"};

// Options may come before the command name, so this first check accepts anything any command
// mentions. The chosen command's own list is checked once it is known.
bool namedByAnyCommand(const std::string& option) {
    for (auto& c : commands()) {
        auto names = optionsOf(c);
        if (std::find(names.begin(), names.end(), option) != names.end()) return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Values are shown and typed with the user's decimal separator; stored
    // files keep their fixed format whatever the locale.
    std::setlocale(LC_ALL, "");
    // With SIGPIPE ignored, writing to a closed socket or pipe fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    Connection conn;
    std::vector<std::string> positional;
    std::multimap<std::string, std::string> options;
    // 0 means --tries was not given. A command that passes the count on to a device can leave the
    // device's own default when it is 0.
    int tries = 0;
    bool help = false;
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Only noted here, so that "COMMAND --help" can print that command's help once the
            // name is found.
            if (a == "-h" || a == "--help") {
                help = true;
                continue;
            }
            // --version answers at once wherever it appears, since the arguments before it were
            // only collected.
            if (a == "--version") {
                const TVersionInfo v;
                std::cout << "kalvo-cli " << v.asString() << "\n" << v.LegalCopyright << "\n";
                return 0;
            }
            // Anything not starting with "--", and "--" itself, is positional. "-h" is caught
            // above, and other single-dash texts, such as negative numbers, land here.
            if (a.rfind("--", 0) != 0 || a.size() == 2) {
                positional.push_back(a);
                continue;
            }
            if (!kConnectionOptions.count(a) && !kFlags.count(a) && !namedByAnyCommand(a))
                throw UsageError{"unknown option " + a};
            // --reuse and --trace configure the connection. Every other flag becomes an option
            // with the value "1", so a command can test for it by name.
            if (kFlags.count(a)) {
                if (a == "--reuse")
                    conn.reuse = true;
                else if (a == "--trace")
                    conn.trace = true;
                else
                    options.emplace(a.substr(2), "1");
                continue;
            }
            // Every option that is not a flag takes the next argument as its value, even one that
            // starts with "--".
            if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
            const std::string value = args[++i];
            if (a == "--rtu" || a == "--ascii" || a == "--tcp" || a == "--udp") {
                // A second connection option is refused instead of replacing the first.
                if (!conn.kind.empty()) throw UsageError{"more than one connection given"};
                conn.kind = a.substr(2);
                conn.where = value;
            } else if (a == "--baud")
                conn.baud = value;
            else if (a == "--format")
                conn.format = value;
            else if (a == "--mode")
                conn.mode = value;
            else if (a == "--timeout")
                conn.timeout = value;
            else if (a == "--id-offset")
                conn.idOffset = value;
            else if (a == "--tries")
                tries = static_cast<int>(parseInt(value, "--tries", 1, 100));
            else
                options.emplace(a.substr(2), value);
        }
        // "help [COMMAND]" as well as "[COMMAND] --help".
        if (!positional.empty() && positional[0] == "help") {
            // "help" is dropped, so the next positional, if any, is the command whose help is
            // wanted.
            positional.erase(positional.begin());
            help = true;
        }
        if (help && positional.empty()) {
            printUsage(std::cout);
            return 0;
        }
        if (positional.empty()) throw UsageError{"no command given"};
        const Command* cmd = nullptr;
        // No break, so if two commands share a name, the one registered last wins.
        for (auto& c : commands())
            if (positional[0] == c.name) cmd = &c;
        if (!cmd) throw UsageError{"unknown command: " + positional[0]};
        if (help) {
            printCommandHelp(std::cout, *cmd);
            return 0;
        }
        // Any option the chosen command does not mention ends the run with exit 2 before anything
        // is opened.
        const auto known = optionsOf(*cmd);
        // Flags too: "write ... --unlock" or "read ... --signed" would
        // otherwise do less than the user asked for, without a word.
        for (auto& [name, value] : options) {
            const std::string option = "--" + name;
            if (std::find(known.begin(), known.end(), option) == known.end()) {
                std::cerr << "kalvo-cli: " << cmd->name << " does not take " << option
                          << "\nusage: " << cmd->usage << "\n";
                return 2;
            }
        }

        // The arguments after the command name, both streams, the options and tries. The protocol
        // stays null and connect stays empty until a connection is configured below.
        Context ctx{{positional.begin() + 1, positional.end()},
                    std::cout,
                    std::cerr,
                    options,
                    tries,
                    nullptr,
                    {}};
        std::unique_ptr<tModbusMasterProtocol> protocol;
        // A command that may go without one (script) still takes a connection.
        if (cmd->needsConnection || !conn.kind.empty()) {
            if (conn.kind.empty())
                throw UsageError{"command " + positional[0] +
                                 " needs a connection (--rtu, --ascii, --tcp or --udp)"};
            protocol = makeProtocol(conn);
            if (conn.timeout) {
                // The same milliseconds set the turnaround delay and, on TCP, the read timeout.
                const uint32_t ms = parseDurationMs(*conn.timeout, "--timeout");
                protocol->SetTurnAroundDelay(ms);
                if (auto* tcp = dynamic_cast<tTcpIpModbusMasterProtocol*>(protocol.get()))
                    tcp->SetReadTimeout(ms);
            }
            if (conn.trace) traceTo(*protocol, std::cerr);
            if (conn.idOffset)
                protocol->SetIdOffset(
                    static_cast<uint8_t>(parseInt(*conn.idOffset, "--id-offset", 0, 255)));
            // Opens lazily: later calls return the cached protocol. If open throws, ctx.protocol
            // stays null, so the next call tries again. The lambda refers to protocol and conn,
            // both of which live until main returns.
            ctx.connect = [&]() -> tModbusMasterProtocol* {
                if (ctx.protocol) return ctx.protocol;
                open(*protocol, conn);
                return ctx.protocol = protocol.get();
            };
        }
        try {
            // A command flagged connectsItself calls ctx.connect on its own, so it can refuse bad
            // input before a port or socket is opened.
            if (cmd->needsConnection && !cmd->connectsItself) ctx.connect();
            return cmd->run(ctx);
        } catch (const ConnectionError& e) {
            std::cerr << "kalvo-cli: " << e.message << "\n";
            return 1;
        } catch (const UsageError& e) {
            std::cerr << "kalvo-cli: " << e.message << "\nusage: " << cmd->usage << "\n";
            return 2;
        }
    } catch (const UsageError& e) {
        std::cerr << "kalvo-cli: " << e.message << "\n";
        printUsage(std::cerr);
        return 2;
    }
}
