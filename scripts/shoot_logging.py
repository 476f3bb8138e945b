#!/usr/bin/python3
"""The Logging tab of the real window for docs/screenshots: kalvo connected
to a simulated rectifier, four readings chosen as a user does (through the
accessibility bus, tests/e2e/kalvo_driver.py), a few seconds logged, the
screen grabbed.

    /usr/bin/python3 scripts/shoot_logging.py BUILD_DIR OUT.png
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from kalvo_driver import Session, wait_until  # noqa: E402

READINGS = ["READINGS - Output voltage (V)", "READINGS - Output current (A)",
            "READINGS - Output power (W)", "READINGS - Heat sink temperature (C)"]


def choose(s, box, entry):
    listed = lambda: [r[0] for r in next(c for c in box.children() if c.role == "list").rows()]
    wait_until(lambda: entry in listed(), f"{entry} among the choices")
    entries = listed()
    box.click()
    for _ in range(entries.index(entry) - entries.index(box.name)):
        s.key("Down")
    s.key("Return")
    wait_until(lambda: box.name == entry, f"{entry} to be chosen")


def main(build, out):
    with Session(build, devices="1") as s:
        s.wait_log("protocol opened")
        s.find("page tab", "Logging").click()
        boxes = wait_until(lambda: s.window().find_all("combo box"), "the register choosers")
        for box, entry in zip(boxes, READINGS):
            choose(s, box, entry)
        time.sleep(12)  # a dozen seconds of the rectifier's readings
        width, height = (int(v) for v in s.screen.split("x")[:2])
        subprocess.run([os.path.join(build, "tests", "kalvo_screen_grab"), out, str(width),
                        str(height)], env=s.env, check=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
