#!/usr/bin/python3
"""The Device Info and Event Log tabs of the real window for docs/screenshots:
kalvo connected to a simulated rectifier whose event memory holds a few
entries, each tab opened as a user does (through the accessibility bus,
tests/e2e/kalvo_driver.py), the screen grabbed.

    /usr/bin/python3 scripts/shoot_info.py BUILD_DIR INFO.png EVENTLOG.png
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from kalvo_driver import Session, wait_until  # noqa: E402

# Mains failure came and went, the heat sink ran hot and cooled, the output
# went over-voltage (seconds of the device's running time).
EVENTS = ["1:4:0", "1:-4:2", "1:3:3", "1:-3:5", "1:1:6"]


def grab(s, build, out):
    width, height = (int(v) for v in s.screen.split("x")[:2])
    subprocess.run([os.path.join(build, "tests", "kalvo_screen_grab"), out, str(width),
                    str(height)], env=s.env, check=True)


def main(build, info, eventlog):
    args = [a for e in EVENTS for a in ("--event", e)]
    with Session(build, devices="1", sim_args=args) as s:
        s.wait_log("protocol opened")
        s.find("page tab", "Device Info").click()
        memo = s.find("text", "Device information")
        wait_until(lambda: "Vendor name" in (memo.text() or ""), "the identification lines")
        time.sleep(1)
        grab(s, build, info)
        s.find("page tab", "Event Log").click()
        grid = s.find("table", "Event log")
        # The simulator has just started: its later stamps are ahead of its
        # running time until the log is read again (every few seconds).
        wait_until(lambda: grid.table_size()[0] >= 4 and not any(
            r[0] == "before the last power-up" for r in grid.rows()), "the event log entries",
            timeout=60)
        time.sleep(1)
        grab(s, build, eventlog)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
