// The script engine against two loops a service script is made of: integer
// arithmetic and building a text. bench/script_vs_python.sh runs the same
// loops in CPython for comparison.
#include "script/Engine.h"

#include <benchmark/benchmark.h>

using namespace kalvo::script;

namespace {

// Ten million integer additions.
const char* kAdditions = R"(var total: Int64;
procedure main;
var i: Integer; s: Int64;
begin
  s := 0;
  for i := 1 to 10000000 do
    s := s + i;
  total := s;
  Check(s = 50000005000000);
end;)";

// A string of one million characters, one appended at a time.
const char* kStringBuild = R"(procedure main;
var i: Integer; s: string;
begin
  s := '';
  for i := 1 to 1000000 do
    s := s + IntToStr(i mod 10);
  Check(Length(s) = 1000000);
end;)";

void runScript(benchmark::State& state, const char* source) {
    Engine e;
    bool ok = true;
    e.addRoutine("Check", 1, 1, [&ok](CallContext& c) {
        ok = ok && c.arg(0).toBool();
        return Value();
    });
    e.setSource(source);
    if (!e.compile()) {
        state.SkipWithError(e.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        if (e.run() != RunResult::Ok || !ok) {
            state.SkipWithError("script failed");
            return;
        }
    }
}

void BM_ScriptIntAdditions10M(benchmark::State& state) {
    runScript(state, kAdditions);
}
void BM_ScriptStringBuild1M(benchmark::State& state) {
    runScript(state, kStringBuild);
}

} // namespace

BENCHMARK(BM_ScriptIntAdditions10M)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScriptStringBuild1M)->Unit(benchmark::kMillisecond)->MinTime(1.0);
