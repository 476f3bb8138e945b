#!/usr/bin/env bash
# Modbus TCP throughput on loopback, persistent socket, 100 holding registers
# per request: kalvo-cli bench against a libmodbus server, next to a libmodbus
# client against the same server, pinned to one core and unpinned.
# usage: bench/tcp_vs_libmodbus.sh [BUILD_DIR] [COUNT]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
count=${2:-20000}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cc -O2 -o "$work/server" bench/libmodbus/server.c $(pkg-config --cflags --libs libmodbus)
cc -O2 -o "$work/client" bench/libmodbus/client.c $(pkg-config --cflags --libs libmodbus)
cli="$build/app/kalvo-cli"

run() { # label pin
    local label=$1 pin=$2 port
    port=$((20000 + RANDOM % 20000))
    $pin "$work/server" "$port" >"$work/server.log" &
    local server=$!
    for _ in $(seq 50); do grep -q ready "$work/server.log" && break; sleep 0.1; done
    local ours theirs
    ours=$($pin "$cli" --tcp "127.0.0.1:$port" --reuse bench 1 --count "$count" --regs 100 | sed -n 's/^tx\/s: //p')
    kill $server; wait $server 2>/dev/null || true
    $pin "$work/server" "$port" >"$work/server.log" &
    server=$!
    for _ in $(seq 50); do grep -q ready "$work/server.log" && break; sleep 0.1; done
    theirs=$($pin "$work/client" "$port" "$count" 100 | sed -n 's/^tx\/s: //p')
    kill $server; wait $server 2>/dev/null || true
    echo "$label: kalvo-cli $ours tx/s, libmodbus client $theirs tx/s, ratio $(awk "BEGIN{printf \"%.2f\", $ours/$theirs}")"
}

run "pinned (taskset -c 0)" "taskset -c 0"
run "unpinned" ""
