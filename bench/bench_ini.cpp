// Loading and looking up a large device description file.
#include "common/IniFilesExt.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

// Section names are "0x" followed by the decimal number 10000+s, so s=50 gives [0x10050]; every
// section holds keys hr_1000 up to hr_(999+lines), all sharing one value text.
std::string DescriptionText(int sections, int lines) {
    std::string text;
    for (int s = 0; s < sections; ++s) {
        text += "[0x" + std::to_string(10000 + s) + "]\n";
        for (int k = 0; k < lines; ++k)
            text += "hr_" + std::to_string(1000 + k) +
                    "=RW;3;Output~SPACE~voltage?g=out&u=V;name;%.2f;0;100;1;10;extra text\n";
    }
    return text;
}

void BM_LoadDescription(benchmark::State& state) {
    // Each line is about 76 bytes, so 1000 sections of 500 lines come to roughly 38 MB; the text
    // is built once, outside the timed loop.
    const std::string text = DescriptionText(1000, 500); // about 40 MB
    for (auto _ : state) {
        kalvo::TFixedFormatMemIniFile ini;
        ini.SetText(text);
        benchmark::DoNotOptimize(ini.SectionCount());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LoadDescription)->Unit(benchmark::kMillisecond);

void BM_LookupInLargeSection(benchmark::State& state) {
    kalvo::TFixedFormatMemIniFile ini;
    ini.SetText(DescriptionText(100, 500));
    int i = 0;
    for (auto _ : state) {
        // The modulo walks every key of the section in turn, so iteration 500 asks for 1000 again.
        std::string key = "HR_" + std::to_string(1000 + (i++ % 500));
        benchmark::DoNotOptimize(ini.ReadString("0x10050", key, ""));
    }
}
BENCHMARK(BM_LookupInLargeSection);

} // namespace
