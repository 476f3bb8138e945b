#!/usr/bin/env bash
# RTU transaction period on a paced pseudo-terminal, from kalvo-cli --trace:
# the time from one request to the next, as median and 10th percentile, next
# to the wire-time limit of one transaction ((request + reply characters) x
# character time + two inter-frame gaps; 3.5 characters are 1.75 ms above
# 19200 baud). On a loaded machine the mean of rtu_vs_libmodbus.sh is pulled
# down by the transactions the scheduler held up; the median shows what the
# code keeps when it is not held up. With BEFORE=DIR an older kalvo-cli runs
# beside the new one, each run right after the other.
# usage: [BEFORE=DIR] bench/rtu_period.sh [BUILD_DIR] [COUNT] [BAUD...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
count=${2:-400}
shift 2 2>/dev/null || shift $#
bauds=${*:-19200 115200}
before=${BEFORE:-}
work=$(mktemp -d)
simpid=
trap '[ -n "$simpid" ] && kill "$simpid" 2>/dev/null; rm -rf "$work"' EXIT

# period CLI BAUD REGS: "median p10" of the request-to-request time in us
period() {
    "$build/app/kalvo-sim" --rtu --pace --format 8E1 >"$work/sim.log" 2>&1 &
    simpid=$!
    local port=""
    for _ in $(seq 50); do
        port=$(sed -n 's/^port: //p' "$work/sim.log" 2>/dev/null || true)
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "kalvo-sim did not start" >&2; exit 1; }
    "$1" --rtu "$port" --baud "$2" --format 8E1 --trace bench 1 --count "$count" --regs "$3" \
        >/dev/null 2>"$work/trace.txt" || true
    kill "$simpid" 2>/dev/null || true
    wait "$simpid" 2>/dev/null || true
    simpid=
    awk '/ -> / { split($1, t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3]
                  if (p) print int((s - p) * 1e6 + 0.5); p = s }' "$work/trace.txt" |
        sort -n | awk '{ a[NR] = $1 } END {
            if (NR == 0) { print "- -"; exit }
            printf "%d %d\n", a[int((NR + 1) / 2)], a[int(NR / 10) + 1] }'
}

# share LIMIT MEDIAN P10: the limit as a share of each period, "95/97"
share() {
    awk -v l="$1" -v m="$2" -v p="$3" 'BEGIN {
        if (m > 0 && p > 0) printf "%.0f/%.0f %%", 100 * l / m, 100 * l / p; else print "-" }'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%7s %5s %9s %14s %13s %14s %13s\n" baud regs "limit us" "med/p10 us" "% med/p10" \
    "before med/p10" "before %"
for baud in $bauds; do
    for regs in 1 10 100; do
        lim=$(awk -v b="$baud" -v r="$regs" 'BEGIN { ch = 11e6 / b
            t35 = b > 19200 ? 1750 : 3.5 * ch; printf "%d", (8 + 5 + 2 * r) * ch + 2 * t35 }')
        read -r med p10 <<<"$(period "$build/app/kalvo-cli" "$baud" "$regs")"
        of=$(share "$lim" "$med" "$p10")
        bmed=- bp10=- bof=-
        if [ -n "$before" ]; then
            read -r bmed bp10 <<<"$(period "$before/app/kalvo-cli" "$baud" "$regs")"
            bof=$(share "$lim" "$bmed" "$bp10")
        fi
        printf "%7s %5s %9s %14s %13s %14s %13s\n" "$baud" "$regs" "$lim" "$med/$p10" "$of" \
            "$bmed/$bp10" "$bof"
    done
done
