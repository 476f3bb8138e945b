// scan FIRST LAST: probes each slave ID of the range with the echo test and
// prints "found: ID" for each one that answers, as it is found. On a terminal
// a progress bar is redrawn in place under the found lines; otherwise only
// plain lines are written. Ctrl+C stops the scan at once.
#include "Cli.h"

#include "common/Dispatcher.h"
#include "engine/ScanDevice.h"

#include <atomic>
#include <csignal>
#include <ostream>
#include <unistd.h>

namespace kalvo::cli {
namespace {

std::atomic<bool> gInterrupted{false};
void onSignal(int) {
    gInterrupted = true;
}

constexpr int kBarWidth = 30;

void drawBar(std::ostream& out, int32_t max, int32_t pos, int found) {
    const int32_t span = max + 1;
    const int filled = static_cast<int>(static_cast<long long>(kBarWidth) * (pos + 1) / span);
    out << "\rscanning [" << std::string(static_cast<size_t>(filled), '#')
        << std::string(static_cast<size_t>(kBarWidth - filled), '-') << "] " << (pos + 1) << "/"
        << span << ", found " << found << "\x1b[K" << std::flush;
}

int scan(Context& ctx) {
    if (ctx.args.size() != 2) throw UsageError{"scan takes FIRST LAST"};
    const auto first = static_cast<uint8_t>(parseInt(ctx.args[0], "FIRST", 1, 255));
    const auto last = static_cast<uint8_t>(parseInt(ctx.args[1], "LAST", 1, 255));
    if (last < first) throw UsageError{"scan: LAST is below FIRST"};
    const int pause = static_cast<int>(
        parseInt(ctx.option("pause", std::to_string(TModbusMasterScanDevice::kDefaultPauseMs)),
                 "--pause", 0, 60000));
    tModbusMasterProtocol* protocol = ctx.connect();

    const bool terminal = isatty(STDOUT_FILENO) == 1;
    TEventLoopDispatcher loop;
    gInterrupted = false;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    int found = 0;
    bool finished = false;
    int32_t lastMax = 0, lastPos = -1;
    {
        TModbusMasterScanDevice scanner(protocol, &loop);
        scanner.SetName("Scan Device");
        scanner.SetPauseMs(pause);
        if (ctx.tries) scanner.SetTries(ctx.tries);
        scanner.SetSynchronousEvents(true);
        scanner.SetOnStep([&](TModbusMasterScanDevice*, int32_t max, int32_t pos) {
            lastMax = max;
            lastPos = pos;
            if (terminal) drawBar(ctx.out, max, pos, found);
        });
        scanner.SetOnDetect([&](TModbusMasterScanDevice*, uint8_t id) {
            ++found;
            if (terminal) ctx.out << "\r\x1b[K";
            ctx.out << "found: " << static_cast<int>(id) << std::endl;
            if (terminal && lastPos >= 0) drawBar(ctx.out, lastMax, lastPos, found);
        });
        scanner.SetOnFinished([&](TModbusMasterScanDevice*) { finished = true; });
        // Said once the scan is under way (and Ctrl+C is taken).
        ctx.out << "scanning " << static_cast<int>(first) << ".." << static_cast<int>(last)
                << std::endl;
        scanner.Scan(first, last);
        // Woken every few milliseconds: a Ctrl+C is seen at once.
        loop.runUntil([&] { return finished || gInterrupted.load(); });
        scanner.Stop();
    }
    if (terminal) ctx.out << "\r\x1b[K";
    if (!finished) {
        ctx.err << "kalvo-cli: scan stopped\n";
        return 1;
    }
    ctx.out << "scanned " << static_cast<int>(first) << ".." << static_cast<int>(last) << ": "
            << found << " found" << std::endl;
    return 0;
}

Registrar r{{"scan", "scan FIRST LAST [--pause MS]", true, &scan, true}};

} // namespace
} // namespace kalvo::cli
