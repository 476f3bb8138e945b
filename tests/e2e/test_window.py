#!/usr/bin/python3
"""The window as a user meets it: kalvo connected to two simulated rectifiers,
driven through the accessibility bus by role and accessible name. The steps
run in order on one window; after each one the window must still answer
within a few seconds (a window that does not is frozen for its user), also
while its log file is full and trimmed.

    /usr/bin/python3 tests/e2e/test_window.py --build build/default [-v] [-k fast_stop]

Exit status 77 when Xvfb or python3-pyatspi is missing.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kalvo_driver import WindowTestCase, run_tests, wait_until  # noqa: E402

SET_POINT = "Output voltage (V)"  # holding register 0, hundredths of a volt
RELAY_COIL = 0  # the output relay that Fast Stop switches off


class WindowTest(WindowTestCase):
    # The log is full from the start, as after a day's work: from then on
    # every entry trims it, and the window must not wait for that.
    SESSION = dict(devices="1,2", log_lines=10000,
                   settings={"Miscellaneous": {"use fast stop": 1}})

    # helpers

    def device_list(self):
        return self.session.find("list", "Devices list")

    def select_device(self, caption):
        lst = self.device_list()
        wait_until(lambda: lst.row_of(caption) is not None, f"device {caption} in the list",
                   describe=lambda: f"list items: {lst.items()}")
        row = lst.row_of(caption)
        lst.cell(row, 0).click()
        wait_until(lambda: lst.cell(row, 0).has_state("selected"),
                   f"device {caption} to be selected")

    def inspector(self, name):
        return self.session.find("tree", name)

    def shown_serial(self):
        return self.inspector("Readings inspector").value_of("Serial number")

    def fast_stop_buttons(self):
        s = self.session
        return wait_until(lambda: s.window().find_all("push button", "Fast stop Stop!!!"),
                          "the Fast Stop buttons",
                          describe=lambda: s.describe_missing(s.window(), "push button", None))

    def relays(self):
        return [self.session.read_register(d, "coils", RELAY_COIL) for d in (1, 2)]

    # steps, in order

    def test_1_window_opens_connected(self):
        s = self.session
        s.wait_log("protocol opened")
        disconnect = s.button("Disconnect")
        wait_until(lambda: disconnect.enabled, "Disconnect to be enabled")
        self.assertFalse(s.button("Connect through COMPORT").enabled)

    def test_2_every_control_has_a_name(self):
        # A screen reader announces a control by its accessible name, and
        # these tests find controls by it.
        s = self.session
        wait_until(lambda: len(s.window().find_all("tree")) == 2, "the selected device's frame")
        unnamed = s.unnamed_controls(s.window())
        s.button("Move Device Id").press(opens_dialog=True)
        dialog = s.dialog("Select New Device ID")
        dialog.find("push button", "OK")
        unnamed += s.unnamed_controls(dialog)
        s.key("Escape")
        s.no_dialog()
        if unnamed:
            self.fail("controls without an accessible name:\n" + "\n".join(unnamed))

    def test_3_device_list_shows_both_devices(self):
        lst = self.device_list()
        wait_until(lambda: lst.items() == ["1", "2"], "the list to show devices 1 and 2",
                   describe=lambda: f"list items: {lst.items()}")

    def test_4_selecting_a_device_shows_its_frame(self):
        # The entry added last starts selected; going to 1 and back to 2
        # shows that the frame follows the selection.
        self.select_device("1")
        wait_until(lambda: self.shown_serial() == "KR-4810001", "device 1's frame",
                   describe=lambda: f"serial number shown: {self.shown_serial()!r}")
        self.select_device("2")
        wait_until(lambda: self.shown_serial() == "KR-4810002", "device 2's frame",
                   describe=lambda: f"serial number shown: {self.shown_serial()!r}")

    def test_5_settings_inspector_shows_the_device_values(self):
        settings = self.inspector("Settings inspector")
        wait_until(lambda: settings.value_of(SET_POINT) == "53.50",
                   f"{SET_POINT} 53.50 in the settings inspector",
                   describe=lambda: f"rows: {settings.rows()}")
        self.assertEqual(settings.value_of("Charge mode"), "Float")

    def test_6_a_typed_set_point_reaches_the_device(self):
        s = self.session
        settings = self.inspector("Settings inspector")
        wait_until(lambda: settings.row_of(SET_POINT) is not None, f"the row {SET_POINT}")
        row = settings.row_of(SET_POINT)
        settings.cell(row, 1).click()  # opens the row's edit box, its text selected
        s.type_text("50.00")
        s.key("Return")
        wait_until(lambda: s.read_register(2, "holding", 0) == 5000,
                   "device 2 to hold the set point 50.00 V", interval=0.5,
                   describe=lambda: f"settings rows: {settings.rows()}")
        self.assertEqual(settings.value_of(SET_POINT), "50.00")
        self.assertEqual(s.read_register(1, "holding", 0), 5350, "device 1 kept its own")

    def end_fast_stop(self):
        """Leaves no stop on for the next step, whatever this one left."""
        s = self.session
        buttons = self.fast_stop_buttons()
        if s.open_dialogs():
            s.key("Escape")
        if any(b.checked for b in buttons):
            buttons[0].click()
            s.dialog("Confirm").find("push button", "Yes").press()
        wait_until(lambda: not any(b.checked for b in buttons), "Fast Stop to end")

    def test_7_fast_stop_holds_until_its_end_is_confirmed(self):
        s = self.session
        buttons = self.fast_stop_buttons()
        self.assertFalse(any(b.checked for b in buttons))
        self.addCleanup(self.end_fast_stop)
        buttons[0].click()
        wait_until(lambda: all(b.checked for b in buttons), "Fast Stop to show as engaged")

        buttons[1].click()
        s.dialog("Confirm").find("push button", "No").press()
        s.no_dialog()
        self.assertTrue(all(b.checked for b in buttons), "No leaves the stop on")
        wait_until(lambda: self.relays() == [0, 0], "both devices' relays to switch off",
                   interval=0.5, describe=lambda: f"relay coils: {self.relays()}")

        buttons[2].click()
        confirm = s.dialog("Confirm")
        confirm.find("label", "End Stop?")
        confirm.find("push button", "Yes").press()
        s.no_dialog()
        wait_until(lambda: not any(b.checked for b in buttons), "Fast Stop to end")

    def test_8_fast_stop_works_from_a_screen_reader(self):
        # A screen reader runs the button's own accessible action, not a
        # mouse click: that must run Fast Stop, not only turn the button's
        # mark, so ending it asks for confirmation as a click does.
        s = self.session
        buttons = self.fast_stop_buttons()
        self.addCleanup(self.end_fast_stop)
        buttons[0].press()
        wait_until(lambda: all(b.checked for b in buttons), "Fast Stop to show as engaged")
        buttons[0].press(opens_dialog=True)
        s.dialog("Confirm").find("push button", "Yes").press()
        s.no_dialog()
        wait_until(lambda: not any(b.checked for b in buttons), "Fast Stop to end")

    def test_9_disconnect_closes_and_the_window_stays(self):
        s = self.session
        s.no_dialog()
        disconnect = s.button("Disconnect")
        disconnect.press()
        s.wait_log("protocol closed")
        s.find("label", "Port Closed")
        wait_until(lambda: not disconnect.enabled, "Disconnect to be disabled")
        wait_until(lambda: s.button("Connect through COMPORT").enabled,
                   "Connect to be enabled again")
        lst = self.device_list()
        self.assertEqual(lst.items(), ["1", "2"], "the list keeps its devices")


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
