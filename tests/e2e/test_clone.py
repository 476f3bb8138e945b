#!/usr/bin/python3
"""Copy Changes to other Devices as a user meets it: kalvo connected to three
simulated devices on one bus, two rectifiers of one type (1 and 2) and one of
another type (3). With clone switched on in device 1's frame, a current
limit typed there reaches device 2 as well, and device 3 keeps its own;
checked on the devices with kalvo-cli.

    /usr/bin/python3 tests/e2e/test_clone.py --build build/default [-v]

Exit status 77 when Xvfb or python3-pyatspi is missing.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kalvo_driver import WindowTestCase, run_tests, wait_until  # noqa: E402

CLONE = "Copy Changes to other Devices"
LIMIT = "Current limit (A)"  # holding register 1 in both types, tenths of an ampere
LIMIT_REGISTER = 1


class CloneTest(WindowTestCase):
    SESSION = dict(devices="1,2", sim_args=("--type", "KR-2420", "--ids", "3"),
                   kalvo_args=("-add_dev", "1,2,3"))

    def limits(self):
        return [self.session.read_register(d, "holding", LIMIT_REGISTER) for d in (1, 2, 3)]

    def test_1_a_change_reaches_the_device_of_its_type_only(self):
        s = self.session
        s.wait_log("protocol opened")
        lst = s.find("list", "Devices list")
        wait_until(lambda: lst.items() == ["1", "2", "3"], "devices 1, 2 and 3 in the list",
                   describe=lambda: f"list items: {lst.items()}")
        settings = s.find("tree", "Settings inspector")
        # Each device shown once until its settings are there: a device still
        # identifying itself has no type yet and takes no copy.
        for device in ("3", "2", "1"):
            row = lst.row_of(device)
            lst.cell(row, 0).click()
            wait_until(lambda: lst.cell(row, 0).has_state("selected"),
                       f"device {device} to be selected")
            settings = s.find("tree", "Settings inspector")
            wait_until(lambda: settings.row_of(LIMIT) is not None,
                       f"device {device}'s row {LIMIT}",
                       describe=lambda: f"rows: {settings.rows()}")
        before = self.limits()
        self.assertEqual(before[0], before[1])
        wanted = 95 if before[0] != 95 else 85  # within 0..12.0 A

        clone = s.find("check box", CLONE)  # a checkable tool button
        wait_until(lambda: clone.enabled, "clone to be offered with three devices")
        clone.press()
        wait_until(lambda: clone.checked, "clone to be switched on")

        settings.cell(settings.row_of(LIMIT), 1).click()  # its edit box, the text selected
        s.type_text(f"{wanted / 10:.1f}")
        s.key("Return")
        wait_until(lambda: self.limits()[:2] == [wanted, wanted],
                   f"devices 1 and 2 to hold the limit {wanted / 10:.1f} A", interval=0.5,
                   describe=lambda: f"limits: {self.limits()}, rows: {settings.rows()}")
        self.assertEqual(self.limits()[2], before[2], "device 3 is of another type")


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
