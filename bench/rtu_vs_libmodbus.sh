#!/usr/bin/env bash
# Modbus RTU and ASCII on a pseudo-terminal that kalvo-sim --pace keeps at a
# real line's pace: kalvo-cli bench next to a libmodbus RTU client (libmodbus
# has no ASCII), at 9600, 19200 and 115200 baud, reading 1, 10 and 100
# holding registers, each against the wire-time limit of one transaction:
#   RTU:   (request + reply characters) x character time
#          + two inter-frame gaps of 3.5 characters: the one that ends the
#          request (the simulator's turnaround) and the one after the reply
#          before the next request;
#   ASCII: (request + reply characters) x character time (the frame ends at
#          its LF: no pauses, no turnaround).
# 3.5 characters are 1.75 ms above 19200 baud, as the serial line rules fix it.
# A libmodbus client sends its next request without the gap after a reply,
# so it can pass the limit; ours keeps the gap the bus needs.
# With BEFORE=DIR a second kalvo-cli (an older build) runs beside the first,
# in the same conditions, its rate in the column "before".
# usage: [BEFORE=DIR] bench/rtu_vs_libmodbus.sh [BUILD_DIR] [SECONDS_PER_RUN]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${2:-3}
before=${BEFORE:-}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cc -O2 -o "$work/client" bench/libmodbus/client.c $(pkg-config --cflags --libs libmodbus)
sim="$build/app/kalvo-sim"
cli="$build/app/kalvo-cli"

runs=0
start_sim() { # framing format
    runs=$((runs + 1))
    local log="$work/sim$runs.log"
    "$sim" "--$1" --pace --format "$2" >"$log" 2>&1 &
    simpid=$!
    port=""
    for _ in $(seq 50); do
        port=$(sed -n 's/^port: //p' "$log" 2>/dev/null || true)
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "kalvo-sim did not start" >&2; exit 1; }
}
stop_sim() { kill "$simpid"; wait "$simpid" 2>/dev/null || true; }

# limit framing baud bits regs: the wire-time limit in transactions per second
limit() {
    awk -v f="$1" -v baud="$2" -v bits="$3" -v r="$4" 'BEGIN {
        ch = bits / baud * 1000
        if (f == "rtu") {
            t35 = baud > 19200 ? 1.75 : 3.5 * ch
            ms = (8 + 5 + 2 * r) * ch + 2 * t35
        } else {
            ms = (17 + 11 + 4 * r) * ch
        }
        printf "%.1f", 1000 / ms }'
}

# ours CLI: the rate of one kalvo-cli bench run, or "failed"
ours() {
    start_sim "$framing" "$format"
    local rate
    # From the run's own time: the printed rate is rounded to whole transactions.
    if "$1" "--$framing" "$port" --baud "$baud" --format "$format" bench 1 \
        --count "$count" --regs "$regs" >"$work/ours.log" 2>&1; then
        rate=$(sed -n 's/^bench: done (\([0-9.]*\) s)$/\1/p' "$work/ours.log" |
            awk -v c="$count" '{ printf "%.1f", c / $1 }')
    else
        rate=failed
        grep -v '^bench' "$work/ours.log" >&2 || true
    fi
    stop_sim
    echo "$rate"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-6s %-4s %7s %5s %12s %12s %12s %12s %9s %9s %9s\n" framing fmt baud regs "kalvo tx/s" "before" "libmodbus" "wire limit" "of limit" "before %" "vs libmb"
for framing in rtu ascii; do
    if [ "$framing" = rtu ]; then format=8E1 bits=11; else format=7E1 bits=10; fi
    for baud in 9600 19200 115200; do
        for regs in 1 10 100; do
            lim=$(limit "$framing" "$baud" "$bits" "$regs")
            count=$(awk -v l="$lim" -v s="$secs" 'BEGIN { c = int(l * s); print c < 20 ? 20 : c }')
            ours=$(ours "$cli")
            old="-"
            [ -n "$before" ] && old=$(ours "$before/app/kalvo-cli")
            theirs="-"
            if [ "$framing" = rtu ]; then
                start_sim "$framing" "$format"
                theirs=$("$work/client" "$port" "$baud" E "$count" "$regs" | sed -n 's/^tx\/s: //p') ||
                    theirs=failed
                stop_sim
            fi
            ofLimit=$(awk -v a="$ours" -v l="$lim" 'BEGIN { printf "%.0f %%", 100 * a / l }')
            oldOf="-"
            [ "$old" != "-" ] && oldOf=$(awk -v a="$old" -v l="$lim" 'BEGIN { printf "%.0f %%", 100 * a / l }')
            vs="-"
            [ "$theirs" != "-" ] && vs=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
            printf "%-6s %-4s %7s %5s %12s %12s %12s %12s %9s %9s %9s\n" "$framing" "$format" "$baud" "$regs" \
                "$ours" "$old" "$theirs" "$lim" "$ofLimit" "$oldOf" "$vs"
        done
    done
done
