#!/usr/bin/python3
"""The Logging tab as a user meets it: kalvo connected to one simulated
rectifier logs its output voltage for a few seconds, and both CSV forms are
exported through the tab's button and its dialogs, then read back with
Python's csv module.

    /usr/bin/python3 tests/e2e/test_logging.py --build build/default [-v]

Exit status 77 when Xvfb or python3-pyatspi is missing.
"""

import csv
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kalvo_driver import WindowTestCase, run_tests, wait_until  # noqa: E402

READING = "READINGS - Output voltage (V)"
EXPORT = "Export Logged Data as CSV"


class LoggingTest(WindowTestCase):
    SESSION = dict(devices="1")

    def slot_choosers(self):
        return wait_until(lambda: self.session.window().find_all("combo box"),
                          "the register choosers")

    def export(self, form_index, name):
        s = self.session
        s.button(EXPORT).press(opens_dialog=True)
        chooser = s.dialog(EXPORT)
        box = chooser.find("combo box")
        box.focus()
        for _ in range(form_index):
            s.key("Down")
        chooser.find("push button", "OK").press(opens_dialog=True)
        # The file dialog has the same title as the question before it.
        path = s.path(name)
        s.type_in_dialog(EXPORT, path)
        s.no_dialog()
        wait_until(lambda: os.path.exists(path), f"the export {name}")
        with open(path, newline="") as f:
            return list(csv.reader(f, delimiter=";"))

    def test_1_logs_a_reading(self):
        s = self.session
        s.wait_log("protocol opened")
        s.find("page tab", "Logging").click()
        first = self.slot_choosers()[0]

        def entries():
            listed = next(c for c in first.children() if c.role == "list")
            return [row[0] for row in listed.rows()]

        # The choosers fill once the device's registers are known.
        wait_until(lambda: READING in entries(), "the reading among the choices",
                   describe=lambda: f"choices: {entries()}")
        listed = entries()
        # Opened with the mouse, the entry taken with the arrow keys.
        first.click()
        for _ in range(listed.index(READING) - listed.index(first.name)):
            s.key("Down")
        s.key("Return")
        wait_until(lambda: first.name == READING, "the reading to be chosen",
                   describe=lambda: f"chosen: {first.name}")
        wait_until(lambda: s.button(EXPORT).enabled, "the first logged sample")
        # The user lets it log for a few seconds (a sample a second).
        time.sleep(4)

    def test_2_exports_both_forms(self):
        shown = self.export(0, "shown.csv")
        every = self.export(1, "every.csv")
        for rows in (shown, every):
            self.assertEqual(rows[0][:2], ["Time", "V"])
            self.assertGreaterEqual(len(rows), 3, rows)
        # Every second: one row a second, each value with the register's
        # own decimals (two for the output voltage).
        times = [int(r[0]) for r in every[1:]]
        self.assertEqual(times, list(range(times[0], times[0] + len(times))))
        values = [r[1] for r in every[1:] if r[1]]
        self.assertTrue(values)
        self.assertTrue(all(len(v.split(".")[-1]) == 2 for v in values), values)


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
