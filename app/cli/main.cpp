// kalvo-cli: the command-line master. Connection options first, then a command.
#include "Cli.h"

#include "link/IpModbusMasterProtocol.h"
#include "link/SerialModbusMasterProtocol.h"

#include <clocale>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

using namespace kalvo;
using namespace kalvo::cli;

namespace {

const char* kConnectionUsage =
    "kalvo-cli [--rtu PORT | --ascii PORT | --tcp HOST[:PORT] [--reuse] | --udp HOST[:PORT]]\n"
    "          [--baud N] [--format 8E1] [--mode \"RS485 Auto\"] [--timeout MS] [--tries N]\n"
    "          [--id-offset N] COMMAND ...";

void printUsage(std::ostream& os) {
    os << "usage: " << kConnectionUsage << "\ncommands:\n";
    for (auto& c : commands()) os << "  " << c.usage << "\n";
}

struct Connection {
    std::string kind; // rtu, ascii, tcp, udp
    std::string where;
    bool reuse = false;
    std::optional<std::string> baud, format, mode, timeout, idOffset;
};

std::pair<std::string, uint16_t> splitHost(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return {text, 502};
    return {text.substr(0, colon),
            static_cast<uint16_t>(parseInt(text.substr(colon + 1), "port", 1, 65535))};
}

std::unique_ptr<tModbusMasterProtocol> makeProtocol(const Connection& c) {
    if (c.kind == "rtu" || c.kind == "ascii") {
        std::unique_ptr<TSerialModbusBaseMasterProtocol> p;
        if (c.kind == "rtu")
            p = std::make_unique<TSerialModbusMasterProtocol>("cli");
        else
            p = std::make_unique<tSerialModbusAsciiMasterProtocol>("cli");
        p->SetPort(c.where);
        if (c.baud) {
            const long long bps = parseInt(*c.baud, "--baud", 1, 10000000);
            if (BaudToInt(IntToBaud(bps)) != bps)
                throw UsageError{"--baud: " + *c.baud + " is not one of 1200 ... 115200"};
            p->SetBaudrate(IntToBaud(bps));
        }
        if (c.format) {
            TTransMode m = ShortStrToTransMode(*c.format);
            if (TransModeToShortStr(m) != *c.format && StrToTransMode(*c.format) == tm8E1 &&
                *c.format != "8E1")
                throw UsageError{"--format: unknown frame format " + *c.format};
            if (TransModeIsAscii(m) != (c.kind == "ascii"))
                throw UsageError{"--format: " + *c.format + " needs " +
                                 (TransModeIsAscii(m) ? "--ascii" : "--rtu")};
            p->SetTransMode(m);
        } else if (c.kind == "ascii") {
            p->SetTransMode(tm7E1);
        }
        if (c.mode) {
            TConnectionType t = StrToConnectionType(*c.mode);
            if (ConnectionTypeToStr(t) != *c.mode)
                throw UsageError{"--mode: unknown connection type " + *c.mode};
            p->SetConnectionType(t);
        }
        return p;
    }
    std::unique_ptr<tIpModbusMasterProtocol> p;
    if (c.kind == "tcp")
        p = std::make_unique<tTcpIpModbusMasterProtocol>("cli", c.reuse);
    else
        p = std::make_unique<tUdpIpModbusMasterProtocol>("cli");
    auto [host, port] = splitHost(c.where);
    p->SetAddress(host);
    p->SetPort(port);
    return p;
}

} // namespace

int main(int argc, char** argv) {
    // Values are shown and typed with the user's decimal separator; stored
    // files keep their fixed format whatever the locale.
    std::setlocale(LC_ALL, "");
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    Connection conn;
    std::vector<std::string> positional;
    std::multimap<std::string, std::string> options;
    int tries = 0;
    static const std::set<std::string> flags = {"--reuse", "--sync", "--signed", "--hmac",
                                                "--unlock"};
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a.rfind("--", 0) != 0 || a.size() == 2) {
                positional.push_back(a);
                continue;
            }
            if (a == "--help") {
                printUsage(std::cout);
                return 0;
            }
            if (flags.count(a)) {
                if (a == "--reuse")
                    conn.reuse = true;
                else
                    options.emplace(a.substr(2), "1");
                continue;
            }
            if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
            const std::string value = args[++i];
            if (a == "--rtu" || a == "--ascii" || a == "--tcp" || a == "--udp") {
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
        if (positional.empty()) throw UsageError{"no command given"};
        const Command* cmd = nullptr;
        for (auto& c : commands())
            if (positional[0] == c.name) cmd = &c;
        if (!cmd) throw UsageError{"unknown command: " + positional[0]};

        Context ctx{{positional.begin() + 1, positional.end()},
                    std::cout,
                    std::cerr,
                    options,
                    tries,
                    nullptr,
                    {}};
        std::unique_ptr<tModbusMasterProtocol> protocol;
        if (cmd->needsConnection) {
            if (conn.kind.empty())
                throw UsageError{"command " + positional[0] +
                                 " needs a connection (--rtu, --ascii, --tcp or --udp)"};
            protocol = makeProtocol(conn);
            if (conn.timeout)
                protocol->SetTurnAroundDelay(
                    static_cast<uint32_t>(parseInt(*conn.timeout, "--timeout", 1, 600000)));
            if (conn.idOffset)
                protocol->SetIdOffset(
                    static_cast<uint8_t>(parseInt(*conn.idOffset, "--id-offset", 0, 255)));
            ctx.connect = [&]() -> tModbusMasterProtocol* {
                if (ctx.protocol) return ctx.protocol;
                if (!protocol->Open()) {
                    if (conn.kind == "rtu" || conn.kind == "ascii")
                        throw ConnectionError{
                            conn.where + ": Unable to open comport, in use by another program?"};
                    throw ConnectionError{"cannot connect to " + conn.where};
                }
                return ctx.protocol = protocol.get();
            };
        }
        try {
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
