#!/bin/sh
# Runs the script engine benchmark and the same two loops in CPython 3.11,
# one after the other on the same machine, and prints both.
# usage: bench/script_vs_python.sh [path/to/bench_script]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$here/build/release/bench/bench_script}
if [ ! -x "$bench" ]; then
    echo "no benchmark program at $bench (build the release preset's bench_script)" >&2
    exit 2
fi
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)
pyver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
[ "$pyver" = "3.11" ] || echo "note: $py is Python $pyver, not 3.11" >&2

csv=$("$bench" --benchmark_format=csv 2>/dev/null)
# column 3 is wall time, 4 CPU time, both in ms
col() { echo "$csv" | awk -F, -v n="\"$1" -v c="$2" 'index($1, n) == 1 { print $c }'; }

# The same loops as functions (locals are CPython's fast path); best of five,
# wall and CPU time.
python_times=$("$py" - <<'PY'
import time
def additions():
    s = 0
    for i in range(1, 10000001):
        s = s + i
    assert s == 50000005000000
def string_build():
    s = ''
    for i in range(1, 1000001):
        s = s + str(i % 10)
    assert len(s) == 1000000
for f in (additions, string_build):
    wall = cpu = 1e9
    for _ in range(5):
        w, c = time.perf_counter(), time.process_time()
        f()
        wall = min(wall, time.perf_counter() - w)
        cpu = min(cpu, time.process_time() - c)
    print("%.3f %.3f" % (wall * 1000, cpu * 1000))
PY
)

# On a loaded machine wall times include waiting for a core; CPU time is
# the fairer comparison, so both are shown.
printf '%-26s %12s %12s %12s %12s %9s\n' "loop (ms)" "script wall" "python wall" "script cpu" "python cpu" "cpu ratio"
row() {
    awk -v n="$1" -v sw="$2" -v sc="$3" -v p="$4" 'BEGIN { split(p, t, " ");
        printf "%-26s %12.1f %12.1f %12.1f %12.1f %8.2fx\n", n, sw, t[1], sc, t[2], t[2] / sc }'
}
row "10M integer additions" "$(col BM_ScriptIntAdditions10M 3)" "$(col BM_ScriptIntAdditions10M 4)" \
    "$(echo "$python_times" | sed -n 1p)"
row "1M-char string build" "$(col BM_ScriptStringBuild1M 3)" "$(col BM_ScriptStringBuild1M 4)" \
    "$(echo "$python_times" | sed -n 2p)"
echo "(speed-up: CPython CPU time / script CPU time; CPython is $py, $pyver)"
