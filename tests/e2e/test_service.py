#!/usr/bin/python3
"""The frame's service tools as a service engineer meets them: kalvo connected
to a simulated rectifier whose clock runs two hours off. Set Flag Register
turns a flag on through the bit selection dialog, Synchronize Clock sets the
device's clock to the PC's, and Upload Flash programs the device from an
enciphered image with its progress shown; a second master (kalvo-cli) then
finds each change on the device.

    /usr/bin/python3 tests/e2e/test_service.py --build build/default [-v]

Exit status 77 when Xvfb or python3-pyatspi is missing.
"""

import datetime
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kalvo_driver import WindowTestCase, run_tests, wait_until  # noqa: E402

FLAGS = "Set Flag Register"
CLOCK = "Synchronize Clock"
UPLOAD = "Upload Flash"
OFFSET = -7200  # the device's clock, seconds off the PC's


def hex_record(kind, offset, data):
    body = bytes([len(data), offset >> 8, offset & 0xFF, kind]) + bytes(data)
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper()


def application_image(size):
    """An Intel HEX image of size bytes in the simulated boot loader's
    programmable area (from 0x08004000)."""
    lines, high = [], None
    for a in range(0, size, 16):
        at = 0x08004000 + a
        if at >> 16 != high:
            high = at >> 16
            lines.append(hex_record(4, 0, [high >> 8, high & 0xFF]))
        lines.append(hex_record(0, at & 0xFFFF,
                                [(i * 7) & 0xFF for i in range(a, min(size, a + 16))]))
    lines.append(hex_record(1, 0, []))
    return "\r\n".join(lines) + "\r\n"


class ServiceTest(WindowTestCase):
    SESSION = dict(devices="1", sim_args=("--clock-offset", str(OFFSET)))

    def message(self, caption):
        """The box that tells a command's outcome: its text, after OK."""
        s = self.session
        box = s.dialog(caption)
        text = " ".join(n.name for n in box.find_all("label"))
        box.find("push button", "OK").press()
        s.no_dialog()
        return text

    def device_clock(self):
        out = self.session.cli("clock", "1")
        m = re.search(r"clock: (\d\d)-(\d\d)-(\d{4}) (\d\d):(\d\d):(\d\d)", out)
        self.assertIsNotNone(m, out)
        d, mo, y, h, mi, sec = (int(g) for g in m.groups())
        return datetime.datetime(y, mo, d, h, mi, sec)

    def test_1_flag_register(self):
        s = self.session
        s.wait_log("protocol opened")
        self.assertIn("(0)", s.cli("flags", "1"))
        s.button(FLAGS).press(opens_dialog=True)
        dialog = s.dialog("Select Flags")
        rows = dialog.find("list", "Options")
        # The description's third name is empty: its bit has no row.
        self.assertEqual([i.name for i in rows.children()],
                         ["Remote control", "Battery test", "Service mode"])
        item = next(i for i in rows.children() if i.name == "Battery test")
        item.click()
        s.key("space")
        wait_until(lambda: item.checked, "Battery test checked")
        dialog.find("push button", "OK").press()
        self.assertIn("Flag register written", self.message(FLAGS))
        out = s.cli("flags", "1")
        self.assertIn("(2)", out)

    def test_2_synchronize_clock(self):
        s = self.session
        behind = datetime.datetime.now() - self.device_clock()
        self.assertGreater(behind.total_seconds(), 3600)
        s.button(CLOCK).press(opens_dialog=True)
        self.assertIn("Clock synchronized", self.message(CLOCK))
        off = abs((datetime.datetime.now() - self.device_clock()).total_seconds())
        self.assertLess(off, 120)

    def test_3_upload_flash(self):
        s = self.session
        plain = s.path("app.hex")
        with open(plain, "w", newline="") as f:
            f.write(application_image(40000))
        image = s.path("app.xeh")
        cli = os.path.join(s.build_dir, "app", "kalvo-cli")
        subprocess.run([cli, "xeh", plain, image], env=s.env, check=True, capture_output=True)
        s.button(UPLOAD).press(opens_dialog=True)
        s.type_in_dialog(UPLOAD, image)
        dialog = s.dialog(UPLOAD)
        bar = dialog.find("progress bar", "Upload progress")
        close = dialog.find("push button", "Close")
        self.assertFalse(close.enabled)
        wait_until(lambda: close.enabled, "the upload to end", timeout=120,
                   describe=lambda: dialog.find("text", "Upload steps").text())
        steps = " ".join(dialog.find("text", "Upload steps").text().split())
        self.assertIn("Programming: Ok", steps)
        self.assertIn("Finishing up: Done", steps)
        dialog.find("label", "The firmware was uploaded")
        self.assertIsNotNone(bar)
        close.press()
        s.no_dialog()
        # The device polls again: its toolbar's service actions come back.
        wait_until(lambda: s.button(FLAGS).enabled, "the device polled again")


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
