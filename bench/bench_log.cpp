// Logging four readings for a day at one sample a second (345,600 samples):
// what the series and their kept seconds add to the resident memory, the
// cost of one sample, and the CSV export of every second and of the points.
#include "workspace/LogController.h"
#include "workspace/LogData.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kalvo::TLogData;

constexpr int kSlots = 4;
// 86,400 seconds; with four series this is the 345,600 samples.
constexpr int64_t kDay = 24 * 60 * 60;

// Field two of /proc/self/statm is resident pages, scaled here by the page size; if the file
// cannot be read both stay 0 and the result is 0.
long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

std::vector<std::unique_ptr<TLogData>> LoggedDay() {
    std::vector<std::unique_ptr<TLogData>> logs;
    for (int s = 0; s < kSlots; ++s) {
        auto log = std::make_unique<TLogData>();
        log->SetTitle("Reading " + std::to_string(s + 1));
        log->SetDecimals(2);
        for (int64_t k = 0; k < kDay; ++k)
            log->Add(k % 600 == 17 ? kalvo::kNoSample : 50 + 10 * std::sin(double(k + s) / 900));
        logs.push_back(std::move(log));
    }
    return logs;
}

void BM_LogADay(benchmark::State& state) {
    long added = 0;
    std::size_t held = 0;
    for (auto _ : state) {
        const long before = ResidentBytes();
        auto logs = LoggedDay();
        // Growth of the whole process's resident memory across the build, which can differ from
        // the series' own MemoryUsed count summed into held.
        added = ResidentBytes() - before;
        held = 0;
        for (const auto& log : logs) held += log->MemoryUsed();
        benchmark::DoNotOptimize(logs);
    }
    state.counters["samples"] = double(kSlots * kDay);
    state.counters["resident_MB"] = double(added) / (1 << 20);
    state.counters["held_MB"] = double(held) / (1 << 20);
    // Rate with invert turns the sample count into time per sample.
    state.counters["ns_per_sample"] =
        benchmark::Counter(double(kSlots * kDay) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LogADay)->Unit(benchmark::kMillisecond)->Iterations(3);

void Export(benchmark::State& state, kalvo::TLogExport form) {
    // The day is logged once, before the loop, so only the export is timed.
    const auto logs = LoggedDay();
    const std::vector<const TLogData*> series{logs[0].get(), logs[1].get(), logs[2].get(),
                                              logs[3].get()};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = kalvo::LogCsvText(series, form);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["csv_bytes"] = double(bytes);
}

void BM_ExportEverySecond(benchmark::State& state) {
    Export(state, kalvo::TLogExport::EverySecond);
}
BENCHMARK(BM_ExportEverySecond)->Unit(benchmark::kMillisecond);

void BM_ExportPoints(benchmark::State& state) {
    Export(state, kalvo::TLogExport::Shown);
}
BENCHMARK(BM_ExportPoints)->Unit(benchmark::kMicrosecond);

} // namespace
