#!/usr/bin/python3
"""The support connection as a user opens it: kalvo connected to the
simulator, Help > Connect to Nerix, the support host typed into its dialog
(a host played by this test on loopback), a Modbus TCP request from the host
answered from the bus, then Help > Disconnect from Nerix closes it.

    /usr/bin/python3 tests/e2e/test_support.py --build build/default [-v]

Exit status 77 when Xvfb or python3-pyatspi is missing.
"""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kalvo_driver import WindowTestCase, run_tests, wait_until  # noqa: E402


class SupportTest(WindowTestCase):
    SESSION = dict(devices="1")

    def menu_item(self, button, item):
        s = self.session
        b = s.button(button)
        # The drop-down's arrow; its menu runs a loop of its own, so the
        # action answers only once the menu has closed.
        b.press("ShowMenu", opens_dialog=True)
        return s.find("menu item", item)

    def test_connect_relay_and_disconnect(self):
        s = self.session
        host = socket.socket()
        host.bind(("127.0.0.1", 0))
        host.listen(1)
        host.settimeout(30)
        port = host.getsockname()[1]

        self.menu_item("Help", "Connect to Nerix").press(opens_dialog=True)
        dialog = s.dialog("Connect to Nerix")
        edit = dialog.find("text", "IP or Host name")
        self.assertEqual(edit.text(), "Call Nerix for hostname")
        edit.set_text("127.0.0.1")
        dialog.find("text", "Port").set_text(str(port))
        dialog.find("push button", "OK").press()
        s.no_dialog()

        peer, _ = host.accept()
        peer.settimeout(15)
        s.wait_log(f"Support connection to 127.0.0.1:{port} open")
        # Read holding register 0 of slave 1 through the support connection.
        peer.sendall(struct.pack(">HHHBBHH", 5, 0, 6, 1, 3, 0, 1))
        answer = b""
        while len(answer) < 11:
            piece = peer.recv(11 - len(answer))
            self.assertTrue(piece, "the answer came whole")
            answer += piece
        # Length 5, function 3, two data bytes.
        self.assertEqual(answer[:9], struct.pack(">HHHBBB", 5, 0, 5, 1, 3, 2))

        wait_until(lambda: self.menu_item("Help", "Disconnect from Nerix").enabled,
                   "Disconnect from Nerix enabled")
        self.menu_item("Help", "Disconnect from Nerix").press()
        s.wait_log("Support connection closed by the user")
        self.assertEqual(peer.recv(1), b"", "the relay closed its end")
        peer.close()
        host.close()


if __name__ == "__main__":
    run_tests(__name__)
