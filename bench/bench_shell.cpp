// The program log: the cost of one entry while the file has room (an append)
// and once it holds the most lines kept (the newest lines written to a
// temporary file and renamed over the log).
#include "shell/ProgramLog.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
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

void BM_LogEntryWhenFull(benchmark::State& state) {
    const std::string path = TempLogName();
    kalvo::TProgramLog log;
    log.Open(path);
    for (std::size_t i = 0; i < kalvo::TProgramLog::kMaxLines; ++i) log.Log(kEntry);
    for (auto _ : state) log.Log(kEntry);
    Remove(path);
}
BENCHMARK(BM_LogEntryWhenFull)->Unit(benchmark::kMicrosecond);

} // namespace
