// support: the support connection as a tool. Connects out to a support host
// and carries out every Modbus TCP request it sends on the current
// connection, printing each one, until the host closes or the user interrupts.
#include "Cli.h"

#include "common/Dispatcher.h"
#include "link/ReverseTcpProtocol.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>

namespace kalvo::cli {
namespace {

// Set by the signal handler and polled by the run loop below. It is atomic so that the store in
// the handler and the load in the loop's predicate do not race.
std::atomic<bool> gInterrupted{false};
void onSignal(int) {
    gInterrupted = true;
}

// Upper-case hex, two digits per byte, with no separators. For example, {0x01, 0xAB} gives "01AB",
// and an empty request gives an empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        s += two;
    }
    return s;
}

int support(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"support takes HOST:PORT"};
    const std::string& where = ctx.args[0];
    // rfind splits at the last colon, so "myhost:1502" gives host "myhost" and port 1502. A colon
    // at position 0 leaves no host and is refused. A missing port after the colon fails in
    // parseInt as an empty value.
    const auto colon = where.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError{"support takes HOST:PORT, got " + where};
    const std::string host = where.substr(0, colon);
    const auto port = static_cast<uint16_t>(parseInt(where.substr(colon + 1), "port", 1, 65535));
    // The local master protocol is opened before the relay starts, and every request from the host
    // is carried out on this one connection.
    tModbusMasterProtocol* local = ctx.connect();

    TEventLoopDispatcher loop;
    // The relay's handlers are dispatched through this local loop. It must be set before open and
    // cleared before the loop goes out of scope.
    SetMainDispatcher(&loop);
    SetApplicationErrorHandler(
        [&ctx](std::exception_ptr e) { ctx.err << "Exception: " << ExceptionText(e) << "\n"; });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // -1 means the session is still running. The connect-error handler sets 1 and the close
    // handler sets 0. The loop below ends on any value of 0 or more, or on an interrupt.
    int status = -1;
    const std::string failed =
        "Failed to connect to Host: '" + host + ":" + std::to_string(port) + "'";
    TReverseTcpIpModbusSlaveProtocol relay(local, host, port, &loop);
    relay.SetOnAfterConnect([&](TReverseTcpIpModbusSlaveProtocol* r) {
        ctx.out << "connected: " << r->IpAddress() << ":" << r->Port() << std::endl;
    });
    relay.SetOnConnectError([&](TReverseTcpIpModbusSlaveProtocol*) {
        ctx.err << "kalvo-cli: " << failed << "\n";
        status = 1;
    });
    relay.SetOnAfterClose([&](TReverseTcpIpModbusSlaveProtocol*) {
        ctx.out << "closed by the support host" << std::endl;
        status = 0;
    });
    relay.SetOnRelay([&](TReverseTcpIpModbusSlaveProtocol*, const TRelayRecord& r) {
        ctx.out << "request " << r.TransactionId << ": unit " << int(r.Unit) << " function "
                << int(r.Function) << " data " << hex(r.Request) << " -> " << int(r.Result) << " "
                << ModExceptionToStr(r.Result) << std::endl;
    });
    if (!relay.open()) {
        ctx.err << "kalvo-cli: " << failed << "\n";
        return 1;
    }
    // Each runUntil returns after at most 100 ms, so both exit conditions are checked again even
    // when no event arrives.
    while (status < 0 && !gInterrupted)
        loop.runUntil([&] { return status >= 0 || gInterrupted.load(); },
                      std::chrono::milliseconds(100));
    SetMainDispatcher(nullptr);
    // Ctrl+C with no close and no connect error leaves status at -1, which is reported as 0.
    return status < 0 ? 0 : status;
}

Registrar reg{{"support", "support HOST:PORT", true, &support, true,
               "Connects out to the support host at HOST:PORT and carries out every Modbus\n"
               "TCP request it sends on this connection, until the host closes (exit 0) or\n"
               "Ctrl-C. Prints \"connected: HOST:PORT\", then one line per request, \"request\n"
               "TID: unit U function F data HEX -> CODE text\"; exit 1 when it cannot connect."}};

} // namespace
} // namespace kalvo::cli
