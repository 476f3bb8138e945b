#!/usr/bin/env bash
# Encapsulation server throughput on loopback: libmodbus clients (what mbpoll
# is built on) reading 100 holding registers of unit 1, either directly from
# the simulated gateway or through `kalvo-cli encap`, which tunnels each
# request to the gateway with function 108 and the gateway runs it against
# its device 1 behind it. One client, then 16 at once (total requests / wall
# time). Twice: with a gateway that answers at once (on loopback the tunnel's
# own cost is then all there is to see), and with one that takes DELAY ms per
# request, as a gateway with a bus behind it does. Each figure is the median
# of REPEAT runs, direct and tunnelled runs taking turns, as the machine's
# load shifts.
# usage: bench/encap_throughput.sh [BUILD_DIR] [COUNT] [DELAY] [REPEAT]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
count=${2:-20000}
delay=${3:-2}
repeat=${4:-5}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cc -O2 -o "$work/client" bench/libmodbus/client.c $(pkg-config --cflags --libs libmodbus)

waitFor() { # file prefix -> rest of the line
    for _ in $(seq 100); do
        if grep -q "^$2" "$1"; then sed -n "s/^$2//p" "$1" | head -1; return; fi
        sleep 0.1
    done
    echo "no '$2' in $1" >&2
    exit 1
}

rate() { # port clients count -> requests per second over all clients
    local port=$1 clients=$2 per=$(($3 / $2)) start end pids=()
    start=$(date +%s.%N)
    for _ in $(seq "$clients"); do
        "$work/client" "$port" "$per" 100 >/dev/null &
        pids+=($!)
    done
    wait "${pids[@]}"
    end=$(date +%s.%N)
    awk "BEGIN{printf \"%.0f\", $per * $clients / ($end - $start)}"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

scenario() { # label count sim-options...
    local label=$1 n=$2 sim encap simPid encapPid direct tunnel
    shift 2
    "$build/app/kalvo-sim" --tcp 127.0.0.1:0 --ids 1 --gateway 1:1 "$@" >"$work/sim.log" 2>&1 &
    simPid=$!
    sim=$(waitFor "$work/sim.log" "tcp: ")
    "$build/app/kalvo-cli" --tcp "$sim" --reuse encap 1 --listen 127.0.0.1:0 >"$work/encap.log" 2>&1 &
    encapPid=$!
    encap=$(waitFor "$work/encap.log" "listening: ")
    for clients in 1 16; do
        direct="" tunnel=""
        for _ in $(seq "$repeat"); do
            direct+="$(rate "${sim##*:}" "$clients" "$n") "
            tunnel+="$(rate "${encap##*:}" "$clients" "$n") "
        done
        direct=$(echo $direct | tr ' ' '\n' | median)
        tunnel=$(echo $tunnel | tr ' ' '\n' | median)
        echo "$label, $clients client(s): direct $direct tx/s, through encap $tunnel tx/s," \
            "tunnel cost $(awk "BEGIN{printf \"%.1f\", 100 * (1 - $tunnel / $direct)}") %"
    done
    kill $encapPid $simPid
    wait $encapPid $simPid 2>/dev/null || true
}

scenario "gateway answering at once" "$count"
scenario "gateway answering in $delay ms" $((count / 20)) --fault "delay=$delay"
