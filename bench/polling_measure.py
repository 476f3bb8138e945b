#!/usr/bin/env python3
"""One polling_bench.sh measurement: N devices polled through kalvo-cli on a
running kalvo-sim, REPS times, and a paced libmodbus master next to it.

usage: polling_measure.py CLI PORT N DESC SECONDS [PACED_CLIENT]
environment: REUSE=0 (a new connection per transaction), REPS (default 3)
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def run(args):
    """Runs a child to its end; returns its stderr, its own rusage and its
    peak resident KiB. The peak is read from /proc while it runs: the
    rusage figure would include the forked Python before the exec."""
    with tempfile.TemporaryFile(mode="w+") as errf:
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=errf, text=True)
        peak = 0
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            try:
                with open(f"/proc/{p.pid}/status") as f:
                    m = re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M)
                    if m:
                        peak = max(peak, int(m.group(1)))
            except OSError:
                pass
            time.sleep(0.1)
        p.returncode = os.waitstatus_to_exitcode(status)
        errf.seek(0)
        err = errf.read()
    if p.returncode != 0:
        sys.exit(f"{args[0]} failed ({p.returncode}):\n{err[-2000:]}")
    return err, usage, peak


def main():
    if len(sys.argv) not in (6, 7):
        sys.exit(__doc__)
    cli, port, n, desc, secs = sys.argv[1:6]
    paced = sys.argv[6] if len(sys.argv) == 7 else ""
    n = int(n)
    # A monitor left running keeps its connection ("--reuse").
    reuse = [] if os.environ.get("REUSE", "1") == "0" else ["--reuse"]
    reps = max(1, int(os.environ.get("REPS", "3")))
    ids = ",".join(str(i) for i in range(1, n + 1))

    def poll(ids_text, seconds):
        return run([cli, "--tcp", f"127.0.0.1:{port}", *reuse, "poll", ids_text, "--desc", desc,
                    "--interval", "25", "--for", str(seconds)])

    # The process's own base (code, libraries, the description) is not the
    # devices': one device polled briefly shows it.
    _, _, base = poll("1", 3)
    rows = []
    for _ in range(reps):
        err, u, peak = poll(ids, secs)
        steps = [int(m.group(1)) for m in re.finditer(r"^summary \d+ steps (\d+)", err, re.M)]
        if len(steps) != n:
            sys.exit(f"expected {n} summaries, got {len(steps)}:\n{err[-2000:]}")
        # Each step of a device in its run cycle is one read of its 100
        # registers; identification and loading add a few at the start.
        total = sum(steps)
        rate = total / float(secs)
        ref = None
        if paced:
            # A single-threaded libmodbus master at the same pace on the same
            # simulator: what the wake-ups alone cost on this machine.
            out = subprocess.run([paced, port, f"{rate:.0f}", secs, str(n), "100"],
                                 capture_output=True, text=True, check=True).stdout
            ref = float(re.search(r"cpu_us_per_tx: ([0-9.]+)", out).group(1))
        rows.append({"cpu": (u.ru_utime + u.ru_stime) / total * 1e6, "rate": rate,
                     "rss": peak, "slowest": min(steps) / (total / n), "ref": ref})

    rss = max(r["rss"] for r in rows)
    runs = ", ".join(f"{r['cpu']:.0f}" for r in rows)
    print(f"{'reuse' if reuse else 'reconnect'} devices {n:4d}: "
          f"{statistics.median(r['rate'] for r in rows):.0f} transactions/s, "
          f"{statistics.median(r['cpu'] for r in rows):.1f} us CPU/transaction "
          f"(runs: {runs}), "
          f"slowest device {min(r['slowest'] for r in rows):.2f} of the average steps")
    print(f"    resident: {(rss - base) / max(n - 1, 1):.1f} KiB per added device "
          f"over a base of {base} KiB ({rss / n:.1f} KiB per device with the base)")
    if paced:
        refs = [r["ref"] for r in rows]
        # Each run is paired with the reference taken right after it: the
        # ratio moves far less than either figure on a noisy machine.
        ratios = [r["cpu"] / r["ref"] for r in rows]
        print(f"    libmodbus, one thread, same pace: {statistics.median(refs):.1f} us "
              f"CPU/transaction (runs: {', '.join(f'{x:.0f}' for x in refs)}); "
              f"ours / libmodbus, median of the paired runs: {statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
