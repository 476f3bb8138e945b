#!/usr/bin/python3
"""The Event Log tab as a user meets it: kalvo connected to a simulated
rectifier whose event memory holds a mains failure that came and went shows
both entries in the grid (with the power-up row), and Clear empties the log
on the device after the user answers Yes.

    /usr/bin/python3 tests/e2e/test_eventlog.py --build build/default [-v]

Exit status 77 when Xvfb or python3-pyatspi is missing.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kalvo_driver import WindowTestCase, run_tests, wait_until  # noqa: E402

CLEAR = "Clear Logged Data on the Device"
MAINS = "Mains failure"  # er_0004 of the example descriptions


class EventLogTest(WindowTestCase):
    # Message 4 came at 0 s and went (-4) at 1 s of the device's running time.
    SESSION = dict(devices="1", sim_args=("--event", "1:4:0", "--event", "1:-4:1"))

    def grid(self):
        return self.session.find("table", "Event log")

    def events(self):
        return [row[2] for row in self.grid().rows()]

    def test_1_shows_the_devices_entries(self):
        s = self.session
        s.wait_log("protocol opened")
        s.find("page tab", "Event Log").click()
        wait_until(lambda: self.events().count(MAINS) == 2, "both mains failure entries",
                   describe=lambda: f"rows: {self.grid().rows()}")
        rows = self.grid().rows()
        numbers = [r[1] for r in rows if r[2] == MAINS]
        self.assertEqual(numbers, ["4", "-4"])
        self.assertEqual(rows[-1][2], "Device powered up")
        # Every row has a time on the PC's clock.
        self.assertTrue(all(r[0] for r in rows), rows)

    def test_2_clear_empties_the_log_after_yes(self):
        s = self.session
        s.button(CLEAR).press(opens_dialog=True)
        question = s.dialog("Clear Event Log")
        question.find("push button", "Yes").press()
        s.no_dialog()
        wait_until(lambda: self.events() == ["Device powered up"], "only the power-up row",
                   describe=lambda: f"rows: {self.grid().rows()}")
        wait_until(lambda: not s.button(CLEAR).enabled, "Clear to be disabled on an empty log")


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
