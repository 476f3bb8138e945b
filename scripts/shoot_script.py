#!/usr/bin/python3
"""The Scripting tab of the real window for docs/screenshots: a ramp script
loaded and started by the program settings against a simulated rectifier,
its console lines, and the run-time error of a misspelled register name
marked in the editor once the user has read its message box (through the
accessibility bus, tests/e2e/kalvo_driver.py).

    /usr/bin/python3 scripts/shoot_script.py BUILD_DIR SCRIPTING.png
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from kalvo_driver import Session, wait_until  # noqa: E402

SCRIPT = """{ Ramp the output voltage and read the output back after each step }
const
  FirstVolts = 50.0;
  LastVolts = 53.0;

procedure main;
var
  u: Double;
begin
  u := FirstVolts;
  while u <= LastVolts do
  begin
    Device.HoldingRegisterByNameAsFloat['u_set'] := u;
    Wait.Ms(300);
    Console.Writeln('set ' + FormatFloat('0.00', u) + ' V, output ' +
      FormatFloat('0.00', Device.InputRegisterByNameAsFloat['u_out']) + ' V');
    u := u + 1.0;
  end;
  Console.Writeln('Output current ' +
    FormatFloat('0.0', Device.InputRegisterByNameAsFloat['i_outt']) + ' A');
end;
"""


def grab(s, build, out):
    width, height = (int(v) for v in s.screen.split("x")[:2])
    subprocess.run([os.path.join(build, "tests", "kalvo_screen_grab"), out, str(width),
                    str(height)], env=s.env, check=True)


def main(build, out):
    folder = tempfile.mkdtemp(prefix="kalvo-shoot-script-")
    path = os.path.join(folder, "ramp_check.psc")
    with open(path, "w") as f:
        f.write(SCRIPT)
    settings = {"Script": {"Auto Load Script": path, "Auto Execute Script": 1}}
    with Session(build, devices="1", settings=settings) as s:
        s.wait_log("protocol opened")
        s.find("page tab", "Scripting").click()
        # The run ends at the misspelled name; its message box is read first.
        box = s.dialog("Script", timeout=60)
        box.find("push button", "OK").press()
        s.no_dialog()
        console = s.find("text", "Script console")
        wait_until(lambda: "set 53.00 V" in console.text(), "the ramp's console lines")
        time.sleep(1)
        grab(s, build, out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
