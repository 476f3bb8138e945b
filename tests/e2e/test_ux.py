#!/usr/bin/python3
"""What a service engineer meets first, on one window: a serial port given as
a path the kernel does not list (a pseudo-terminal of a second simulator),
values the device never answered for, a settings file saved without its
extension and loaded back, and a port path typed in the port dialog. (A
connection that fails: test_ux_connect.py.)

    /usr/bin/python3 tests/e2e/test_ux.py --build build/default [-v]

Exit status 77 when Xvfb or python3-pyatspi is missing.
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kalvo_driver  # noqa: E402
from kalvo_driver import SOURCE_DIR, WindowTestCase, run_tests, wait_until  # noqa: E402

SET_POINT = "Output voltage (V)"
CAPACITY = "Battery capacity (Ah)"
NOT_READ = "\u2013"


def description_without_coil_reads(folder):
    """The example descriptions, but the rectifiers never read their coils."""
    with open(os.path.join(SOURCE_DIR, "examples", "kalvodef.ini")) as f:
        text = f.read()
    text = text.replace(";GetCoils;", ";")
    path = os.path.join(folder, "nocoils.ini")
    with open(path, "w") as f:
        f.write(text)
    return path


class UxTest(WindowTestCase):
    SESSION = dict(devices="1", connect=False)

    @classmethod
    def setUpClass(cls):
        # The serial simulator first: its pseudo-terminal is the port kalvo
        # is started with. /dev/pts/N is no port under /sys/class/tty.
        import tempfile

        cls.folder = tempfile.mkdtemp(prefix="kalvo-ux-")
        cls.description = description_without_coil_reads(cls.folder)
        cls.serial_log = open(os.path.join(cls.folder, "serial-sim.log"), "w+")
        sim = os.path.join(os.path.abspath(kalvo_driver.BUILD), "app", "kalvo-sim")
        cls.serial_sim = subprocess.Popen(
            [sim, "--rtu", "--desc", cls.description, "--type", "KR-4810", "--ids", "1"],
            stdout=cls.serial_log, stderr=subprocess.STDOUT, preexec_fn=kalvo_driver._die_with_parent)

        def pty():
            cls.serial_log.seek(0)
            m = re.search(r"^port: (\S+)", cls.serial_log.read(), re.M)
            return m and m.group(1)

        cls.pty = wait_until(pty, "the serial simulator's pseudo-terminal")
        cls.session = kalvo_driver.Session(
            kalvo_driver.BUILD, **cls.SESSION,
            kalvo_args=["-open_comport", f"{cls.pty};8E1;RS232;9600"])
        cls.session.description = cls.description
        cls.session.__enter__()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.serial_sim.terminate()
        cls.serial_sim.wait()
        cls.serial_log.close()

    def inspector(self, name):
        return self.session.find("tree", name)

    def test_1_a_serial_path_the_kernel_does_not_list_opens(self):
        s = self.session
        s.wait_log("protocol opened")
        settings = self.inspector("Settings inspector")
        wait_until(lambda: settings.value_of(SET_POINT) == "53.50",
                   f"{SET_POINT} 53.50 read through {self.pty}",
                   describe=lambda: f"rows: {settings.rows()}")

    def test_2_values_never_read_are_not_shown_as_values(self):
        settings = self.inspector("Settings inspector")
        # The table's coils are never read: the relay is on in the device,
        # but the window does not know it and says so.
        self.assertEqual(settings.value_of("Output enabled"), NOT_READ)

    def save_or_load(self, action, path):
        s = self.session
        s.button(action).press(opens_dialog=True)
        s.type_in_dialog(action, path)
        s.no_dialog()

    def test_3_a_settings_file_saved_without_extension_loads_back(self):
        s = self.session
        settings = self.inspector("Settings inspector")
        self.save_or_load("Save Settings to File", os.path.join(self.folder, "dev3"))
        saved = os.path.join(self.folder, "dev3.set")
        wait_until(lambda: os.path.exists(saved), "dev3.set, the filter's extension added")
        # A row near the top, in view at the first-start size.
        row = settings.row_of(CAPACITY)
        settings.cell(row, 1).click()
        s.type_text("150.0")
        s.key("Return")
        wait_until(lambda: settings.value_of(CAPACITY) == "150.0", "the typed capacity",
                   describe=lambda: f"rows: {settings.rows()}")
        self.save_or_load("Load Settings from File", saved)
        wait_until(lambda: settings.value_of(CAPACITY) == "200.0",
                   "the capacity of the file back in the device",
                   describe=lambda: f"rows: {settings.rows()}")

    def test_4_a_port_path_typed_in_the_dialog_opens(self):
        # A second line the dialog does not list: its path is typed.
        s = self.session
        log = open(os.path.join(self.folder, "second-sim.log"), "w+")
        sim = subprocess.Popen(
            [os.path.join(os.path.abspath(kalvo_driver.BUILD), "app", "kalvo-sim"), "--rtu",
             "--desc", self.description, "--type", "KR-4810", "--ids", "1"],
            stdout=log, stderr=subprocess.STDOUT, preexec_fn=kalvo_driver._die_with_parent)
        try:
            def pty():
                log.seek(0)
                m = re.search(r"^port: (\S+)", log.read(), re.M)
                return m and m.group(1)

            second = wait_until(pty, "the second simulator's pseudo-terminal")
            disconnect = s.button("Disconnect")
            wait_until(lambda: disconnect.enabled, "Disconnect to be enabled")
            disconnect.press()
            s.wait_log("protocol closed")
            # From the connect button's menu, as a user picks it.
            s.button("Connect through COMPORT").press("ShowMenu", opens_dialog=True)
            item = s.find("menu item", "Connect through COMPORT")
            wait_until(lambda: item.enabled, "Connect through COMPORT to be enabled")
            item.press(opens_dialog=True)
            s.type_in_dialog("Pick COMPORT to use", second, field="Pick COMPORT to use")
            s.no_dialog()
            wait_until(lambda: any(f"Port: {second}" in n.description for n in s.window().walk()
                                   if n.name == "Status bar"),
                       f"the status bar to show Port: {second}",
                       describe=lambda: s.describe(s.window(), 2))
            settings = self.inspector("Settings inspector")
            wait_until(lambda: settings.value_of(SET_POINT) == "53.50",
                       f"{SET_POINT} read through {second}",
                       describe=lambda: f"rows: {settings.rows()}")
        finally:
            sim.terminate()
            sim.wait()
            log.close()


if __name__ == "__main__":
    run_tests(__name__)
