#!/usr/bin/python3
"""Two pictures of the real window for docs/screenshots, each against its own
kalvo-sim (one accessibility bus per process, so each runs in a process of
its own):

  alarm    a rectifier whose current limit is set below its load: the
           "Current limit" alarm lamp is on, the other alarms off;
  refusing a rectifier that identified itself and then answers exception 4
           to every request: the frame and the list's tip say so.

    /usr/bin/python3 scripts/shoot_ux.py BUILD_DIR OUT_DIR
"""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from kalvo_driver import SOURCE_DIR, Session, wait_until  # noqa: E402


def grab(s, build, out):
    width, height = (int(v) for v in s.screen.split("x")[:2])
    subprocess.run([os.path.join(build, "tests", "kalvo_screen_grab"), out, str(width),
                    str(height)], env=s.env, check=True)


def select(s, row):
    lst = s.find("list", "Devices list")
    wait_until(lambda: lst.table_size()[0] > row, f"row {row} in the device list")
    cell = lst.cell(row, 0)
    cell.click()
    return cell


def alarm(build, out):
    # The load draws about 5 A; a limit of 2 A holds the current at the limit.
    with open(os.path.join(SOURCE_DIR, "examples", "kalvodef.ini")) as f:
        text = f.read().replace("|init_i_limit=10.0", "|init_i_limit=2.0")
    folder = tempfile.mkdtemp(prefix="kalvo-shoot-")
    description = os.path.join(folder, "alarm.ini")
    with open(description, "w") as f:
        f.write(text)
    s = Session(build, devices="1")
    s.description = description
    with s:
        s.wait_log("protocol opened")
        readings = s.find("tree", "Readings inspector")
        wait_until(lambda: readings.row_of("Current limit") is not None, "the alarm rows")
        time.sleep(8)  # the output settles, the alarm comes
        grab(s, build, out)


def refusing(build, out):
    s = Session(build, devices="1,2", sim_args=["--fault", "exception=4@400"])
    with s:
        s.wait_log("protocol opened")
        s.find("tree", "Readings inspector")
        cell = select(s, 1)
        # The status bars are painted, not read on the accessibility bus:
        # the log's trace tells when the refusals have begun.
        s.wait_log("slave device failure", timeout=60)
        time.sleep(3)
        import pyatspi

        x, y = cell.center()
        pyatspi.Registry.generateMouseEvent(x, y, "abs")
        time.sleep(3)  # the tip shows
        grab(s, build, out)


def main(build, out_dir):
    if len(sys.argv) > 3:
        {"alarm": alarm, "refusing": refusing}[sys.argv[3]](
            build, os.path.join(out_dir, f"ux-{sys.argv[3]}.png"))
        return
    for name in ("alarm", "refusing"):
        subprocess.run([sys.executable, os.path.abspath(__file__), build, out_dir, name],
                       check=True)
        print(os.path.join(out_dir, f"ux-{name}.png"))


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
