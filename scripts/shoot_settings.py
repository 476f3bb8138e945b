#!/usr/bin/python3
"""The Program Settings dialog of the real window for docs/screenshots: kalvo
without a connection, Program Settings opened and its Devices tab shown as a
user does (through the accessibility bus, tests/e2e/kalvo_driver.py), the
screen grabbed.

    /usr/bin/python3 scripts/shoot_settings.py BUILD_DIR OUT.png
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from kalvo_driver import Session, wait_until  # noqa: E402


def main(build, out):
    with Session(build, devices="1", connect=False) as s:
        # A drop-down tool button: its accessible actions only open the menu.
        s.button("Program Settings").click()
        dialog = s.dialog("Settings")
        tab = dialog.find("page tab", "Devices")
        tab.click()
        inspector = dialog.find(None, "Settings")
        wait_until(lambda: "Flush Lost Devices" in str([r[0] for r in inspector.rows()]),
                   "the Devices rows")
        width, height = (int(v) for v in s.screen.split("x")[:2])
        subprocess.run([os.path.join(build, "tests", "kalvo_screen_grab"), out, str(width),
                        str(height)], env=s.env, check=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
