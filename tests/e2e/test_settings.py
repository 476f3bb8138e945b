#!/usr/bin/python3
"""Program Settings as a user meets it: kalvo without a connection, the
dialog opened from its toolbar button, a value typed on the Devices tab
(kept within its range) and an extra certificate authority file on the
Updating tab, OK, and the dialog opened again shows the values.

    /usr/bin/python3 tests/e2e/test_settings.py --build build/default [-v]

Exit status 77 when Xvfb or python3-pyatspi is missing.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kalvo_driver import WindowTestCase, run_tests, wait_until  # noqa: E402

RETRIES = "Retry failed communication blocks"
CA = "Extra Certificate Authority (PEM file)"
# Any file will do as the typed path: the dialog checks only that it is one.
CA_FILE = os.path.abspath(__file__)


class SettingsTest(WindowTestCase):
    SESSION = dict(devices="1", connect=False)

    def open_tab(self, tab, row):
        """Program Settings on tab, once its row named row is there."""
        s = self.session
        # A drop-down tool button: its accessible actions only open the menu.
        s.button("Program Settings").click()
        dialog = s.dialog("Settings")
        dialog.find("page tab", tab).click()
        inspector = dialog.find(None, "Settings")
        wait_until(lambda: row in [r[0] for r in inspector.rows()], f"the {tab} rows",
                   describe=lambda: f"rows: {inspector.rows()}")
        return dialog, inspector

    def open_devices_tab(self):
        return self.open_tab("Devices", RETRIES)

    def test_a_value_set_and_confirmed_is_shown_again(self):
        s = self.session
        dialog, inspector = self.open_devices_tab()
        inspector.cell(inspector.row_of(RETRIES), 1).click()
        s.type_text("15")
        s.key("Return")
        wait_until(lambda: inspector.value_of(RETRIES) == "9", "15 kept within 0..9",
                   describe=lambda: f"rows: {inspector.rows()}")
        dialog.find("push button", "OK").press()
        s.no_dialog()
        dialog, inspector = self.open_devices_tab()
        self.assertEqual(inspector.value_of(RETRIES), "9")
        dialog.find("push button", "Cancel").press()
        s.no_dialog()

    def test_an_extra_certificate_authority_is_kept(self):
        s = self.session
        dialog, inspector = self.open_tab("Updating", CA)
        self.assertEqual(inspector.value_of(CA), "")
        inspector.cell(inspector.row_of(CA), 1).click()
        dialog.find("push button", "Edit the selected setting").press(opens_dialog=True)
        chooser = s.dialog(CA)
        chooser.find("text", "File name:").set_text(CA_FILE)
        chooser.find("push button", "Open").press()
        wait_until(lambda: inspector.value_of(CA) == CA_FILE, "the file typed",
                   describe=lambda: f"rows: {inspector.rows()}")
        dialog.find("push button", "OK").press()
        s.no_dialog()
        dialog, inspector = self.open_tab("Updating", CA)
        wait_until(lambda: inspector.value_of(CA) == CA_FILE, "the file kept",
                   describe=lambda: f"rows: {inspector.rows()}")
        dialog.find("push button", "Cancel").press()
        s.no_dialog()


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
