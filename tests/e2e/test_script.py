#!/usr/bin/python3
"""A script a line's command file gives a device: kalvo reads cmd.ini next to
its program, puts device 3 into the list with the script, loads it into the
device's Scripting tab and starts it once the device is polled. The simulator
then holds what the script wrote (read back with kalvo-cli), and the tab shows
the script and what it wrote to its console.

    /usr/bin/python3 tests/e2e/test_script.py --build build/default [-v]

Exit status 77 when Xvfb or python3-pyatspi is missing.
"""

import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kalvo_driver  # noqa: E402
from kalvo_driver import WindowTestCase, run_tests, wait_until  # noqa: E402

UNIT = re.compile(r"Line unit")  # the command file's caption of device 3
SCRIPT = """procedure main;
begin
  Console.Writeln('Unit ' + IntToStr(Device.Id) + ' (' + Device.TableId + ')');
  Device.HoldingRegisterByNameAsFloat['i_limit'] := 8.5;
  Console.Writeln('Current limit now ' +
    FloatToStr(Device.HoldingRegisterByNameAsFloat['i_limit']) + ' A');
end;
"""


def program_folder(folder, build, script):
    """kalvo and kalvo-cli as a build folder's app/ holds them, linked into
    folder/app/ beside a cmd.ini: kalvo reads the command file in the folder
    of its own program."""
    app = os.path.join(folder, "app")
    os.makedirs(app)
    for name in ("kalvo", "kalvo-cli"):
        source = os.path.join(os.path.abspath(build), "app", name)
        try:
            os.link(source, os.path.join(app, name))
        except OSError:  # another file system
            shutil.copy2(source, os.path.join(app, name))
    with open(os.path.join(app, "cmd.ini"), "w") as f:
        f.write(f"[3]\ncaption=Line unit\nscript={script}\n")
    return folder


class ScriptTest(WindowTestCase):
    # Device 1 from the command line; 3 only from the command file.
    SESSION = dict(devices="1", sim_args=("--type", "KR-4810", "--ids", "3"))

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kalvo-script-")
        script = os.path.join(cls.folder, "line_unit.psc")
        with open(script, "w") as f:
            f.write(SCRIPT)
        build = kalvo_driver.BUILD
        cls.session = kalvo_driver.Session(
            program_folder(cls.folder, build, script), **cls.SESSION,
            sim=os.path.join(os.path.abspath(build), "app", "kalvo-sim"))
        cls.session.__enter__()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_1_the_command_files_script_writes_to_its_device(self):
        s = self.session
        s.wait_log("protocol opened")
        # i_limit: holding register 1, tenths of an ampere.
        wait_until(lambda: s.read_register(3, "holding", 1) == 85,
                   "the script's 8.5 A in device 3",
                   describe=lambda: s.program_log()[-2000:])
        # The other device was not touched.
        self.assertNotEqual(s.read_register(1, "holding", 1), 85)

    def test_2_the_scripting_tab_shows_the_script_and_its_console(self):
        s = self.session
        lst = s.find("list", "Devices list")
        wait_until(lambda: lst.row_of(UNIT) is not None, "the command file's entry",
                   describe=lambda: f"list items: {lst.items()}")
        # The entry added last starts selected.
        wait_until(lambda: lst.cell(lst.row_of(UNIT), 0).has_state("selected"),
                   "the command file's entry to be selected")
        s.find("page tab", "Scripting").click()
        source = s.find("text", "Script source")
        self.assertIn("i_limit", source.text())
        console = s.find("text", "Script console")
        wait_until(lambda: "Current limit now 8.5 A" in console.text(), "the script's console line",
                   describe=lambda: f"console: {console.text()!r}")
        self.assertIn("Unit 3 (KR-4810)", console.text())
        # The run has ended: Start Script is offered again.
        wait_until(lambda: s.button("Start Script").enabled, "Start Script to be enabled again")


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
