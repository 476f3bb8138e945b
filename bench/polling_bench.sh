#!/bin/bash
# Polling throughput: N polling devices (four device types mixed, 100 input
# registers each) on one Modbus TCP connection to kalvo-sim on loopback, the
# monitor sleep at its 25 ms minimum, for a fixed time. Reports transactions
# per second, master CPU per transaction (median of REPS runs, default 3),
# the master's resident memory per device added to its base, and the
# slowest device's steps against the average (no device starved). Next to
# it, a single-threaded libmodbus master reading at the same pace: on a
# virtual machine the wake-ups dominate, and this shows their floor.
#
# usage: [REUSE=0] [REPS=n] bench/polling_bench.sh [BUILD_DIR] [SECONDS] [N...]
#   defaults: build/release, 20 s, 32 and 247 devices, one kept connection
set -eu
BUILD=${1:-build/release}
SECONDS_RUN=${2:-20}
shift 2 2>/dev/null || shift $#
COUNTS=${*:-32 247}
SIM=$BUILD/app/kalvo-sim
CLI=$BUILD/app/kalvo-cli
[ -x "$SIM" ] && [ -x "$CLI" ] || { echo "build kalvo-sim and kalvo-cli in $BUILD first" >&2; exit 2; }

WORK=$(mktemp -d)
trap 'kill $SIMPID 2>/dev/null || true; rm -rf "$WORK"' EXIT INT TERM
SIMPID=
HERE=$(dirname "$0")
# The reference master, when libmodbus is there.
PACED=
if pkg-config --exists libmodbus 2>/dev/null; then
    # shellcheck disable=SC2046
    cc -O2 -o "$WORK/paced" "$HERE/libmodbus/paced_client.c" $(pkg-config --cflags --libs libmodbus) &&
        PACED=$WORK/paced
fi

# Four types, one input register table of 100 words each, in the formats
# the readings of the example types use.
python3 - "$WORK/bench.ini" <<'EOF'
import sys
kinds = {"BENCH-A": (3, '"%.2f";;;1;100'), "BENCH-B": (1, '"%.1f";;;1;10'),
         "BENCH-C": (12, '"%.0f"'), "BENCH-D": (4, '"%.0f"')}
with open(sys.argv[1], "w") as f:
    f.write("[general]\nfile_type=kalvo definition file\nprogram_versions=2.*.*.*\n")
    for name, (kind, fmt) in kinds.items():
        f.write(f"[{name}]\ninit_stages=GetId;GetSupReg\nrun_stages=GetInputRegs\n")
        for a in range(100):
            f.write(f'ir_{a:04x}=;{kind};"Reading {a}?u=V";r{a};{fmt}\n')
EOF

for N in $COUNTS; do
    TYPES=""
    for t in A B C D; do
        IDS=$(python3 -c "print(','.join(str(i) for i in range(1, $N + 1) if (i - 1) % 4 == 'ABCD'.index('$t')))")
        [ -n "$IDS" ] && TYPES="$TYPES --type BENCH-$t --ids $IDS"
    done
    # shellcheck disable=SC2086
    "$SIM" --tcp 127.0.0.1:0 --desc "$WORK/bench.ini" $TYPES >"$WORK/sim.out" 2>&1 &
    SIMPID=$!
    PORT=
    # Many devices on a busy machine take the simulator a few seconds to set up.
    for _ in $(seq 100); do
        PORT=$(sed -n 's/^tcp: 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/sim.out")
        [ -n "$PORT" ] && break
        sleep 0.2
    done
    [ -n "$PORT" ] || { cat "$WORK/sim.out" >&2; exit 1; }
    ALL=$(python3 -c "print(','.join(str(i) for i in range(1, $N + 1)))")
    python3 "$HERE/polling_measure.py" "$CLI" "$PORT" "$N" "$WORK/bench.ini" "$SECONDS_RUN" $PACED
    kill $SIMPID 2>/dev/null || true
    wait $SIMPID 2>/dev/null || true
    SIMPID=
done
