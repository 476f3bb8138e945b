#!/usr/bin/python3
"""A connection that fails says why: kalvo started with -open_TCP to a port
nobody listens on shows the reason in a message box and writes it to its log.

    /usr/bin/python3 tests/e2e/test_ux_connect.py --build build/default [-v]

Exit status 77 when Xvfb or python3-pyatspi is missing.
"""

import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kalvo_driver import WindowTestCase, run_tests, wait_until  # noqa: E402


def refused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PORT = refused_port()
WHY = f"Unable to connect to 127.0.0.1:{PORT}: Connection refused"


class ConnectFailureTest(WindowTestCase):
    SESSION = dict(devices="1", connect=False, kalvo_args=["-open_TCP", f"127.0.0.1;{PORT}"])

    def test_1_a_refused_port_is_told_and_logged(self):
        s = self.session
        box = s.dialog("Error")
        wait_until(lambda: any(n.name == WHY for n in box.walk()), WHY,
                   describe=lambda: s.describe(box, 3))
        box.find("push button", "OK").press()
        s.no_dialog()
        s.wait_log(WHY)
        self.assertNotIn("protocol opened", s.program_log())


if __name__ == "__main__":
    run_tests(__name__)
