// Description store throughput: parsing a large store (1000 sections of 500
// register lines, about 20 MB) and building the register collections of one
// section from it, links included. Also a whole register table (65536
// registers) loaded the way the CLI builds it (an address list) and the way a
// description section does (one line per register), in file order and in
// reverse order.
//
// With KALVO_BENCH_STORE set to a path, the generated store is also written
// there, so that other tools can be timed on the same text.
#include "common/IniFilesExt.h"
#include "model/OfflineRegisterDevice.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSections = 1000;
constexpr int kLinesPerSection = 500;

// One table ID per section; holding, input and coil lines with the kinds,
// captions, groups, units and links the description files use.
std::string MakeStore() {
    std::string text;
    text.reserve(24u << 20);
    char line[256];
    for (int s = 0; s < kSections; ++s) {
        std::snprintf(line, sizeof line, "[%04x]\nregister_max_trans=100\n", 0x1000 + s);
        text += line;
        for (int i = 0; i < kLinesPerSection; ++i) {
            int kind = i % 10;
            if (kind < 6) {
                // Holding registers: words with scale, some with a linked limit.
                std::snprintf(line, sizeof line, "hr_%04x=E;3;S%d?g=g%d;s%d;%%.1f;0;%s;1;10\n",
                              2 * i, i, i % 7, i, i % 5 == 0 ? "s_max" : "1000");
            } else if (kind < 8) {
                std::snprintf(line, sizeof line, "ir_%04x=;1;\"In %d?u=A\";r%d;%%.2f;;;1;100\n", i,
                              i, i);
            } else if (kind == 8) {
                std::snprintf(line, sizeof line, "hr_%04x=P;4;\"Count %d\";c%d;%%.0f\n", 2 * i, i,
                              i);
            } else {
                std::snprintf(line, sizeof line, "co_%04x=F;6;Out%d?color=red,lime;k%d\n", i, i, i);
            }
            text += line;
        }
        std::snprintf(line, sizeof line, "hr_ff00=;3;Max;s_max;%%d\n\n");
        text += line;
    }
    return text;
}

const std::string& Store() {
    static const std::string text = [] {
        std::string t = MakeStore();
        if (const char* path = std::getenv("KALVO_BENCH_STORE")) {
            std::ofstream out(path, std::ios::binary);
            out << t;
        }
        return t;
    }();
    return text;
}

void BM_ParseStore(benchmark::State& state) {
    const std::string& text = Store();
    for (auto _ : state) {
        kalvo::TAdvIni store;
        store.SetText(text);
        benchmark::DoNotOptimize(store);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseStore)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BuildSection(benchmark::State& state) {
    kalvo::TAdvIni store;
    store.SetText(Store());
    const std::string section = "1200";
    std::size_t registers = 0;
    for (auto _ : state) {
        kalvo::TOfflineRegisterDevice dev(0);
        dev.Holding.Add(store, section, "hr_");
        dev.Input.Add(store, section, "ir_");
        dev.Coils.Add(store, section, "co_");
        for (kalvo::TModbusMasterRegisters* t : dev.Tables())
            t->SetRegisterTransLim(store.ReadInteger(section, "register_max_trans", 255));
        dev.ProcessLinks();
        registers = dev.Holding.Count() + dev.Input.Count() + dev.Coils.Count();
        benchmark::DoNotOptimize(registers);
    }
    state.counters["registers"] = static_cast<double>(registers);
}
BENCHMARK(BM_BuildSection)->Unit(benchmark::kMillisecond);

constexpr int kWholeTable = 65536;

// Arg 0: ascending addresses; 1: descending.
void BM_AddAddressList(benchmark::State& state) {
    std::vector<uint16_t> addresses;
    for (int i = 0; i < kWholeTable; ++i)
        addresses.push_back(static_cast<uint16_t>(state.range(0) ? kWholeTable - 1 - i : i));
    for (auto _ : state) {
        kalvo::TOfflineRegisterDevice dev(0);
        dev.Holding.Add(addresses);
        benchmark::DoNotOptimize(dev.Holding.Count());
    }
    state.counters["registers"] = kWholeTable;
}
BENCHMARK(BM_AddAddressList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AddWholeSection(benchmark::State& state) {
    std::string text = "[t]\n";
    char line[64];
    for (int i = 0; i < kWholeTable; ++i) {
        const int a = state.range(0) ? kWholeTable - 1 - i : i;
        std::snprintf(line, sizeof line, "hr_%04x=E;3;R%d;r%d;%%.1f;0;1000;1;10\n", a, a, a);
        text += line;
    }
    kalvo::TAdvIni store;
    store.SetText(text);
    for (auto _ : state) {
        kalvo::TOfflineRegisterDevice dev(0);
        dev.Holding.Add(store, "t", "hr_");
        benchmark::DoNotOptimize(dev.Holding.Count());
    }
    state.counters["registers"] = kWholeTable;
}
BENCHMARK(BM_AddWholeSection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
