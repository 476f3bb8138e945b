#!/usr/bin/env bash
# Single entry point: installs what is missing, builds, and runs the demo or the tests.
#   scripts/setup.sh demo    build, start the simulator and open the window connected to it
#                            (without a display: the command-line client against the simulator)
#   scripts/setup.sh test    build and run every test (sanitizers, fuzzers, ThreadSanitizer)
#   scripts/setup.sh bench   optimised build and the benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev python3 python3-pymodbus python3-serial python3-serial-asyncio socat mbpoll libmodbus-dev
          procps iputils-ping pkg-config qt6-base-dev qt6-svg-dev libqt6svg6 qt6-charts-dev libqt6opengl6-dev libudev-dev xvfb xauth
          python3-pyatspi at-spi2-core dbus-x11
          libqscintilla2-qt6-dev libcurl4-openssl-dev openssl
          dpkg-dev fakeroot help2man desktop-file-utils appstream)

install_missing() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

build() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$(nproc)" ${2:+--target $2}
}

# Starts the simulator with the given transport and prints its address line.
start_sim() {
    local log=$1
    shift
    build/default/app/kalvo-sim "$@" >"$log" 2>&1 &
    SIM_PIDS+=($!)
    for _ in $(seq 50); do grep -qE '^(port|tcp|udp):' "$log" && break; sleep 0.1; done
}

demo() {
    build default
    WORK=$(mktemp -d)
    SIM_PIDS=()
    trap 'kill "${SIM_PIDS[@]}" 2>/dev/null || true; rm -rf "$WORK"' EXIT
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        echo "== no display (DISPLAY is not set): the window cannot open here;"
        echo "   running the command-line demo against the simulator instead"
        cli_demo
        return
    fi
    local port
    start_sim "$WORK/rect" --tcp 127.0.0.1:0 --desc examples/kalvodef.ini --type KR-4810 --ids 1,2,3
    port=$(sed -n 's/^tcp: 127.0.0.1://p' "$WORK/rect")
    echo "== simulated rectifiers 1, 2 and 3 (KR-4810 of examples/kalvodef.ini) on 127.0.0.1:$port"
    echo "== opening kalvo connected to them; its log is $WORK/kalvo.log while it runs"
    build/default/app/kalvo -dev_file examples/kalvodef.ini -add_dev 1,2,3 \
        -open_TCP "127.0.0.1;$port" -log_file "$WORK/kalvo.log"
}

cli_demo() {
    local bin=build/default/app
    local work=$WORK
    start_sim "$work/tcp" --tcp 127.0.0.1:0 --ids 1,2
    local port
    port=$(sed -n 's/^tcp: 127.0.0.1://p' "$work/tcp")
    echo "== simulator on Modbus TCP 127.0.0.1:$port"
    "$bin/kalvo-cli" --tcp "127.0.0.1:$port" ident 1
    "$bin/kalvo-cli" --tcp "127.0.0.1:$port" read 1 holding 0 10
    "$bin/kalvo-cli" --tcp "127.0.0.1:$port" write 1 register 0 1234 5678
    "$bin/kalvo-cli" --tcp "127.0.0.1:$port" read 1 holding 0 2
    "$bin/kalvo-cli" --tcp "127.0.0.1:$port" --reuse bench 1 --count 2000 --regs 100
    start_sim "$work/rect" --tcp 127.0.0.1:0 --desc examples/kalvodef.ini --type KR-4810 --ids 1
    port=$(sed -n 's/^tcp: 127.0.0.1://p' "$work/rect")
    echo "== simulated rectifier KR-4810 from examples/kalvodef.ini on 127.0.0.1:$port"
    "$bin/kalvo-cli" --tcp "127.0.0.1:$port" device 1 --desc examples/kalvodef.ini
    "$bin/kalvo-cli" --tcp "127.0.0.1:$port" poll 1 --desc examples/kalvodef.ini --interval 50 --for 3 | head -30
    start_sim "$work/rtu" --rtu --ids 1
    local pty
    pty=$(sed -n 's/^port: //p' "$work/rtu")
    echo "== simulator on Modbus RTU over $pty"
    "$bin/kalvo-cli" --rtu "$pty" --baud 19200 --format 8N1 read 1 input-registers 0 5
}

run_tests() {
    build default
    # Fuzz targets first, briefly each: a crash fails the run.
    build fuzz
    local secs=${FUZZ_SECONDS:-15}
    for f in build/fuzz/fuzz/fuzz_*; do
        [ -x "$f" ] || continue
        local name corpus
        name=$(basename "$f")
        corpus=$(mktemp -d)
        [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
        # The example description seeds the targets that read description files.
        case $name in fuzz_ini | fuzz_model_ini | fuzz_description_import) cp examples/*.ini "$corpus/" ;; esac
        echo "fuzzing $name for ${secs}s"
        "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$corpus" \
            >"build/fuzz/$name.log" 2>&1 || { tail -40 "build/fuzz/$name.log"; exit 1; }
        rm -rf "$corpus"
    done
    # Threaded code under ThreadSanitizer (the shell's controllers too; the Qt
    # windows are not, as Qt itself is not built for it).
    build tsan
    ctest --preset tsan -L 'link|engine|script|^shell$|^workspace$'
    # The whole suite under ASan/UBSan last: its summary closes the run.
    ctest --preset default
}

install_missing
case "${1:-}" in
    demo) demo ;;
    test) run_tests ;;
    bench) build release && for b in build/release/bench/bench_*; do [ -x "$b" ] && "$b"; done ;;
    *) echo "usage: $0 demo|test|bench" >&2; exit 2 ;;
esac
