// The program log: the cost of one entry for the thread that logs while the
// file has room and once it is full, and what a full log writes per entry
// (appends, and a rewrite of the newest lines per trimmed batch).
#include "shell/ProgramLog.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string TempLogName() {
    char dir[] = "/tmp/kalvo-bench-log-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    return std::string(dir) + "/kalvo.log";
}

void Remove(const std::string& path) {
    std::remove(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

const std::string kEntry = "device 17: communication block 0x1234 finished in 38 ms";

void BM_LogEntryWithRoom(benchmark::State& state) {
    const std::string path = TempLogName();
    kalvo::TProgramLog log;
    log.Open(path);
    std::size_t written = 0;
    for (auto _ : state) {
        // Start over before the limit, so every entry measured is an append.
        if (++written == kalvo::TProgramLog::kMaxLines) {
            state.PauseTiming();
            Remove(path);
            log.Open(TempLogName());
            written = 1;
            state.ResumeTiming();
        }
        log.Log(kEntry);
    }
    Remove(log.FileName());
}
BENCHMARK(BM_LogEntryWithRoom)->Unit(benchmark::kMicrosecond);

// What the process hands to write() so far (all threads).
uint64_t BytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// The caller's time per entry, and bytes_per_entry: what a full log writes
// per entry when the writer takes them one at a time (its worst case; a
// burst is appended at once). One rewrite per entry wrote the whole file
// each time (800,000 bytes for these entries).
void BM_LogEntryWhenFull(benchmark::State& state) {
    const std::string path = TempLogName();
    kalvo::TProgramLog log;
    log.Open(path);
    for (std::size_t i = 0; i < kalvo::TProgramLog::kMaxLines; ++i) log.Log(kEntry);
    log.Flush();
    for (auto _ : state) log.Log(kEntry);
    log.Flush();
    constexpr int kMeasured = 3 * int(kalvo::TProgramLog::kTrimBatch);
    const uint64_t before = BytesWritten();
    for (int i = 0; i < kMeasured; ++i) {
        log.Log(kEntry);
        log.Flush();
    }
    state.counters["bytes_per_entry"] = double(BytesWritten() - before) / kMeasured;
    log.Close();
    Remove(path);
}
BENCHMARK(BM_LogEntryWhenFull)->Unit(benchmark::kMicrosecond);

} // namespace
