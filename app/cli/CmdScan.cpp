// scan FIRST LAST: probes each slave ID of the range with the echo test and
// prints each one that answers as it is found ("found: ID", or a record
// with --output csv|json). On a terminal a progress bar is redrawn in place
// under the found lines; otherwise only the records are written. Ctrl+C
// stops the scan at once.
#include "CliOutput.h"
#include "CliProgress.h"

#include "common/Dispatcher.h"
#include "engine/ScanDevice.h"

#include <atomic>
#include <csignal>
#include <ostream>

namespace kalvo::cli {
namespace {

std::atomic<bool> gInterrupted{false};
void onSignal(int) {
    gInterrupted = true;
}

int scan(Context& ctx) {
    if (ctx.args.size() != 2) throw UsageError{"scan takes FIRST LAST"};
    const auto first = static_cast<uint8_t>(parseInt(ctx.args[0], "FIRST", 1, 255));
    const auto last = static_cast<uint8_t>(parseInt(ctx.args[1], "LAST", 1, 255));
    if (last < first) throw UsageError{"scan: LAST is below FIRST"};
    const int pause = static_cast<int>(
        parseInt(ctx.option("pause", std::to_string(TModbusMasterScanDevice::kDefaultPauseMs)),
                 "--pause", 0, 60000));
    const OutputFormat format = outputFormat(ctx);
    const bool text = format == OutputFormat::Text;
    tModbusMasterProtocol* protocol = ctx.connect();

    RecordWriter records(ctx.out, format, {"id"}, [](const std::vector<Value>& v) {
        return "found: " + RecordWriter::textOf(v[0]);
    });
    Progress progress(ctx.out, progressStyle(ProgressStyle::Quiet));
    TEventLoopDispatcher loop;
    gInterrupted = false;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    int found = 0;
    bool finished = false;
    int32_t lastPos = -1;
    const std::string range = std::to_string(first) + ".." + std::to_string(last);
    {
        TModbusMasterScanDevice scanner(protocol, &loop);
        scanner.SetName("Scan Device");
        scanner.SetPauseMs(pause);
        if (ctx.tries) scanner.SetTries(ctx.tries);
        scanner.SetSynchronousEvents(true);
        auto show = [&] {
            progress.setNote(std::to_string(lastPos + 1) + "/" + std::to_string(last - first + 1) +
                             ", found " + std::to_string(found));
            progress.position(lastPos + 1);
        };
        scanner.SetOnStep([&](TModbusMasterScanDevice*, int32_t max, int32_t pos) {
            progress.setRange(0, max + 1);
            lastPos = pos;
            show();
        });
        scanner.SetOnDetect([&](TModbusMasterScanDevice*, uint8_t id) {
            ++found;
            progress.clear();
            records.row({Value::num(static_cast<int>(id))});
            if (lastPos >= 0) show();
        });
        scanner.SetOnFinished([&](TModbusMasterScanDevice*) { finished = true; });
        // Said once the scan is under way (and Ctrl+C is taken).
        if (text) ctx.out << "scanning " << range << std::endl;
        progress.begin("scanning");
        scanner.Scan(first, last);
        // Woken every few milliseconds: a Ctrl+C is seen at once.
        loop.runUntil([&] { return finished || gInterrupted.load(); });
        scanner.Stop();
    }
    progress.clear();
    records.finish();
    if (!finished) {
        ctx.err << "kalvo-cli: scan stopped\n";
        return 1;
    }
    if (text) ctx.out << "scanned " << range << ": " << found << " found" << std::endl;
    return 0;
}

Registrar r{{"scan", "scan FIRST LAST [--pause MS] [--output text|csv|json]", true, &scan, true,
             "Probes each slave ID FIRST..LAST (1..255) with the echo test and lists those\n"
             "that answer as they are found. --pause MS waits between probes (default " +
                 std::to_string(TModbusMasterScanDevice::kDefaultPauseMs) +
                 " ms).\nOutput: text \"found: ID\" lines between \"scanning\" and \"scanned\"\n"
                 "lines; csv and json give one record per device found with the column id.\n"
                 "A slave that does not take the echo test (function 8) is not found."}};

} // namespace
} // namespace kalvo::cli
