#!/usr/bin/env bash
# Renders the program's window under Xvfb against the simulator and refreshes
# docs/screenshots/*.png (the README shows them).
#   scripts/screenshots.sh            build kalvo, kalvo-sim and the grabber, then shoot
#   scripts/screenshots.sh --no-build use what build/default holds
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/default
if [ "${1:-}" != "--no-build" ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(nproc)" --target kalvo kalvo-sim kalvo_screen_grab test_shell_ui
fi
OUT=docs/screenshots
mkdir -p "$OUT"
# A common laptop screen; the window opens at the size of a first start.
WIDTH=1280
HEIGHT=900
WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

# A display of the window's size; Xvfb tells the number it took on fd 3.
Xvfb -displayfd 3 -screen 0 "${WIDTH}x${HEIGHT}x24" -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$WORK/display")"
export QT_QPA_PLATFORM=xcb

"$BIN/app/kalvo-sim" --tcp 127.0.0.1:0 --desc examples/kalvodef.ini --type KR-4810 --ids 1,2,3 \
    >"$WORK/sim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^tcp:' "$WORK/sim.log" && break; sleep 0.1; done
PORT=$(sed -n 's/^tcp: 127.0.0.1://p' "$WORK/sim.log")

# Settings of a fresh user: no window geometry stored yet.
settings() {
    mkdir -p "$1/kalvo"
    printf '%s\n' '; kalvo key store 1' \
        '[SOFTWARE\VOSTRA\Kalvo v2.x.x\Device List]' '"default devices"="1"' \
        '[SOFTWARE\VOSTRA\Kalvo v2.x.x\Miscellaneous]' '"use fast stop"=dword:00000001' \
        '[SOFTWARE\VOSTRA\Kalvo v2.x.x\Device Alias List]' \
        "\"$(printf %08x 4810001)\"=\"Rectifier hall A\"" \
        "\"$(printf %08x 4810002)\"=\"Rectifier hall B (spare)\"" \
        >"$1/kalvo/registry.txt"
}

# shot NAME WAIT-FOR-LOG-TEXT KALVO-OPTIONS...: starts kalvo, waits until its
# log holds the text and the window has painted, grabs the screen, closes kalvo.
shot() {
    local name=$1 text=$2
    shift 2
    local cfg="$WORK/cfg-$name" log="$WORK/$name.log"
    settings "$cfg"
    XDG_CONFIG_HOME="$cfg" "$BIN/app/kalvo" -no_splash -no_web -log_file "$log" "$@" \
        >"$WORK/$name.out" 2>&1 &
    local pid=$!
    for _ in $(seq 200); do grep -q "$text" "$log" 2>/dev/null && break; sleep 0.1; done
    grep -q "$text" "$log" || { echo "kalvo did not log '$text':"; cat "$WORK/$name.out"; exit 1; }
    sleep 4
    "$BIN/tests/kalvo_screen_grab" "$OUT/$name.png" "$WIDTH" "$HEIGHT"
    kill -TERM "$pid"
    wait "$pid" || true
    echo "$OUT/$name.png"
}

# ID 4 is not on the bus: its entry shows the failed mark. The entry added
# last is the one selected.
shot main-connected "protocol opened" -dev_file examples/kalvodef.ini -add_dev 4,1,3,2 \
    -open_TCP "127.0.0.1;$PORT"
shot main-port-closed "program start" -dev_file examples/kalvodef.ini -add_dev 1,2,3

# The scan dialog half-way, drawn by the window test that scans the simulator
# (Qt's offscreen platform; the test draws a plain frame for the dialog).
KALVO_SCREENSHOT_DIR="$OUT" QT_QPA_PLATFORM=offscreen "$BIN/tests/test_shell_ui" \
    --gtest_filter='MainWindowTest.ScanningFillsTheListAndRemoveEmptiesIt' >"$WORK/scan.out" 2>&1 ||
    { cat "$WORK/scan.out"; exit 1; }
echo "$OUT/scan-in-progress.png"

# The Logging tab of the real window with four traces, chosen as a user
# does through the accessibility bus (its own Xvfb and simulator).
/usr/bin/python3 scripts/shoot_logging.py "$BIN" "$OUT/logging-tab.png" >"$WORK/log.out" 2>&1 ||
    { cat "$WORK/log.out"; exit 1; }
echo "$OUT/logging-tab.png"

# Program Settings on its Devices tab (its own Xvfb, no connection).
/usr/bin/python3 scripts/shoot_settings.py "$BIN" "$OUT/settings-dialog.png" >"$WORK/settings.out" 2>&1 ||
    { cat "$WORK/settings.out"; exit 1; }
echo "$OUT/settings-dialog.png"

# An alarm lamp on, and a device that refuses every request (its own windows).
/usr/bin/python3 scripts/shoot_ux.py "$BIN" "$OUT" >"$WORK/ux.out" 2>&1 || { cat "$WORK/ux.out"; exit 1; }
cat "$WORK/ux.out"

# The Device Info and Event Log tabs against a simulated event memory.
/usr/bin/python3 scripts/shoot_info.py "$BIN" "$OUT/device-info-tab.png" "$OUT/event-log-tab.png" \
    >"$WORK/info.out" 2>&1 || { cat "$WORK/info.out"; exit 1; }
echo "$OUT/device-info-tab.png $OUT/event-log-tab.png"

# The flags dialog and a firmware upload under way (its own Xvfb and simulator).
/usr/bin/python3 scripts/shoot_service.py "$BIN" "$OUT/flags-dialog.png" "$OUT/upload-dialog.png" \
    >"$WORK/service.out" 2>&1 || { cat "$WORK/service.out"; exit 1; }
echo "$OUT/flags-dialog.png $OUT/upload-dialog.png"

# The Scripting tab: a ramp's console lines and its run-time error marked (its own Xvfb and simulator).
/usr/bin/python3 scripts/shoot_script.py "$BIN" "$OUT/scripting-tab.png" >"$WORK/script.out" 2>&1 ||
    { cat "$WORK/script.out"; exit 1; }
echo "$OUT/scripting-tab.png"
