#!/usr/bin/python3
"""The frame's service dialogs of the real window for docs/screenshots: the
bit selection of Set Flag Register and the upload dialog in the middle of a
firmware upload, kalvo connected to a simulated rectifier, each opened as a
user does (through the accessibility bus, tests/e2e/kalvo_driver.py).

    /usr/bin/python3 scripts/shoot_service.py BUILD_DIR FLAGS.png UPLOAD.png
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from kalvo_driver import Session, wait_until  # noqa: E402
from shoot_info import grab  # noqa: E402
from test_service import application_image  # noqa: E402


def main(build, flags, upload):
    # Every reply a little late, so the upload is still on when it is shot.
    with Session(build, devices="1", sim_args=("--fault", "delay=10")) as s:
        s.wait_log("protocol opened")
        s.button("Set Flag Register").press(opens_dialog=True)
        dialog = s.dialog("Select Flags")
        rows = dialog.find("list", "Options")
        item = next(i for i in rows.children() if i.name == "Remote control")
        item.click()
        s.key("space")
        wait_until(lambda: item.checked, "Remote control checked")
        time.sleep(0.5)
        grab(s, build, flags)
        dialog.find("push button", "Cancel").press()
        s.no_dialog()

        plain = s.path("app.hex")
        with open(plain, "w", newline="") as f:
            f.write(application_image(100000))
        image = s.path("KR-4810_1.5.0.xeh")
        subprocess.run([os.path.join(build, "app", "kalvo-cli"), "xeh", plain, image], env=s.env,
                       check=True, capture_output=True)
        s.button("Upload Flash").press(opens_dialog=True)
        s.type_in_dialog("Upload Flash", image)
        dialog = s.dialog("Upload Flash")
        bar = dialog.find("progress bar", "Upload progress")

        def share():
            v = bar.acc.queryValue()
            span = v.maximumValue - v.minimumValue
            return (v.currentValue - v.minimumValue) / span if span > 2 else 0

        wait_until(lambda: share() > 0.3, "the upload under way", timeout=120)
        grab(s, build, upload)
        # Abort asks in a box of the same title.
        dialog.find("push button", "Abort").press(opens_dialog=True)
        wait_until(lambda: next((b for d in s.open_dialogs()
                                 for b in [d.find_now("push button", "Yes")] if b), None),
                   "the question whether to abort").press()
        wait_until(lambda: dialog.find_now("push button", "Close").enabled, "the upload to end")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
