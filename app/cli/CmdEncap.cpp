// encap: the encapsulation server as a tool. Modbus TCP clients connecting
// to the listening address reach the devices behind a gateway device on the
// current connection; each request is tunnelled to it with function 108.
// Runs until interrupted.
#include "Cli.h"

#include "link/EncapsulationServer.h"
#include "link/IpModbusMasterProtocol.h"
#include "engine/AdvModbusMasterDevice.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ostream>
#include <thread>

namespace kalvo::cli {
namespace {

// Set by the signal handler and polled by the wait loop in encap; being atomic, the store made in
// the handler is seen by the main thread.
std::atomic<bool> gInterrupted{false};
void onSignal(int) {
    gInterrupted = true;
}

// Returns 1 when the host cannot be resolved or the server does not start, otherwise 0 after an
// interrupt.
int encap(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"encap takes ID"};
    const auto id = static_cast<uint8_t>(parseInt(ctx.args[0], "ID", 1, 247));
    const std::string listen = ctx.option("listen", ":502");
    // The last colon splits host from port, so ":502" gives an empty host and port 502.
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos) throw UsageError{"--listen takes HOST:PORT, got " + listen};
    const auto port =
        static_cast<uint16_t>(parseInt(listen.substr(colon + 1), "--listen port", 0, 65535));
    std::string host = listen.substr(0, colon);
    if (!host.empty() && !ResolveHostAddress(host, host)) {
        ctx.err << "kalvo-cli: unknown host: " << listen.substr(0, colon) << "\n";
        return 1;
    }

    // Declared before device, so it is destroyed after the device that holds a pointer to it.
    TEncapsulationServer server;
    TAdvModbusMasterDevice device(ctx.connect(), id, "encap " + std::to_string(id));
    device.SetEncapsulationTCPServer(&server);
    std::string error;
    if (!device.EncapsulationServerStart(port, host, &error)) {
        ctx.err << "kalvo-cli: " << error << "\n";
        return 1;
    }
    // Installed only once the server runs; an earlier Ctrl-C ends the process the default way.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // BoundPort shows the port actually taken when --listen asked for 0; std::endl flushes so a
    // script reading the line sees it at once.
    ctx.out << "listening: " << (host.empty() ? "0.0.0.0" : host) << ":" << server.BoundPort()
            << std::endl;
    while (!gInterrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stopped before the counters are read, so the totals are final.
    device.EncapsulationServerStop();
    ctx.out << "served: " << server.RequestsServed() << " requests on "
            << server.AcceptedConnections() << " connections\n";
    return 0;
}

Registrar reg{{"encap", "encap ID [--listen HOST:PORT]", true, &encap, true,
               "Serves Modbus TCP clients at --listen HOST:PORT (default :502, every\n"
               "address; port 0 takes a free one) and tunnels each of their requests to the\n"
               "devices behind gateway slave ID 1..247 with function 108, until Ctrl-C.\n"
               "Prints \"listening: HOST:PORT\" once it serves, and \"served: N requests on\n"
               "M connections\" at the end."}};

} // namespace
} // namespace kalvo::cli
