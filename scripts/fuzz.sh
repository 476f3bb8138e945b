#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (default 60) on its corpus and
# prints one line per target: executions, executions a second, corpus size
# and what it found. The corpus a run grows is kept under build/fuzz-corpus
# (out of git); fuzz/corpus holds the seeds and regression inputs that are.
# A crash leaves its input in build/fuzz-artifacts/TARGET/ and the run goes
# on with the next target; the exit status is 1 if any target failed.
#
# usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   the targets are built in build/fuzz (configure it with -DKALVO_FUZZ=ON,
#   clang); run it under `nice -n 19` beside other work.
set -u
cd "$(dirname "$0")/.."
secs=${1:-60}
shift 2>/dev/null || true
build=${FUZZ_BUILD:-build/fuzz}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$build"/fuzz/fuzz_*; do [ -x "$f" ] && targets+=("$(basename "$f")"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz; build them first" >&2; exit 2; }

status=0
printf "%-28s %12s %10s %8s  %s\n" target executions "exec/s" corpus found
for name in "${targets[@]}"; do
    bin="$build/fuzz/$name"
    corpus="build/fuzz-corpus/$name"
    artifacts="build/fuzz-artifacts/$name/"
    mkdir -p "$corpus" "$artifacts"
    [ -d "fuzz/corpus/$name" ] && cp -rn "fuzz/corpus/$name/." "$corpus/"
    # The example descriptions seed the targets that read description files.
    case $name in fuzz_ini | fuzz_model_ini | fuzz_description_import) cp -n examples/*.ini "$corpus/" ;; esac
    log="build/fuzz-artifacts/$name.log"
    "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts" "$corpus" >"$log" 2>&1
    rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    found="nothing"
    if [ $rc -ne 0 ]; then
        status=1
        found="FAILED ($(grep -m1 -o 'ERROR: [A-Za-z]*Sanitizer: [a-z-]*\|ERROR: libFuzzer: [a-z-]*' "$log" || echo "exit $rc")): $(ls "$artifacts" | head -3 | tr '\n' ' ')see $log"
    fi
    printf "%-28s %12s %10s %8s  %s\n" "$name" "${execs:-?}" "${rate:-?}" "$(ls "$corpus" | wc -l)" "$found"
done
exit $status
