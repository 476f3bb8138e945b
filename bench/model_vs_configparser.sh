#!/bin/sh
# Times the parsing of one generated 20 MB description store by our store and
# by Python's configparser, in the same run and on the same text, and the
# building of one section's register collections. Times are processor time
# of the one thread, so that other load on the machine counts less.
#
#   bench/model_vs_configparser.sh [build-dir]
#
# The build directory must have been configured with -DKALVO_BENCH=ON
# (Release); bench_model is built in it if needed.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
python=${PYTHON:-python3}

cmake --build "$build" --target bench_model >/dev/null

store=$(mktemp "${TMPDIR:-/tmp}/kalvo-store.XXXXXX")
json=$(mktemp "${TMPDIR:-/tmp}/kalvo-bench.XXXXXX")
trap 'rm -f "$store" "$json"' EXIT

KALVO_BENCH_STORE=$store "$build/bench/bench_model" \
    --benchmark_format=console --benchmark_out="$json" --benchmark_out_format=json

"$python" - "$store" "$json" <<'EOF'
import configparser, json, sys, time

store, results = sys.argv[1], sys.argv[2]
with open(store, encoding="latin-1") as f:
    text = f.read()

times = []
for _ in range(3):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    start = time.thread_time()
    parser.read_string(text)
    times.append(time.thread_time() - start)
    sections = len(parser.sections())
py_ms = min(times) * 1000

ours = {b["name"]: b for b in json.load(open(results))["benchmarks"]}
parse = ours["BM_ParseStore/iterations:5"]
build = ours["BM_BuildSection"]

def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["cpu_time"] * scale

print()
print(f"store: {len(text) / 1e6:.1f} MB, {sections} sections")
print(f"parse, ours:          {ms(parse):9.1f} ms")
print(f"parse, configparser:  {py_ms:9.1f} ms (best of 3)")
print(f"speed-up:             {py_ms / ms(parse):9.1f} x")
print(f"one section's collections ({int(build['registers'])} registers): {ms(build):.2f} ms")
EOF
