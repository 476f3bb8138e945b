#!/usr/bin/python3
"""The window while its devices take seconds to answer: it must not wait for
them. A press through the accessibility bus is answered only once the
button's handler has returned, so the press's own time shows whether the
handler waited for the bus.

    /usr/bin/python3 tests/e2e/test_slow_devices.py --build build/default

Exit status 77 when Xvfb or python3-pyatspi is missing.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kalvo_driver import WindowTestCase, run_tests, wait_until  # noqa: E402

DELAY_MS = 4000  # each reply of the simulator comes this late
HANDLER = 2.0  # seconds: a handler that waits for a reply takes longer


class SlowDevicesTest(WindowTestCase):
    SESSION = dict(devices="1,2", sim_args=["--fault", f"delay={DELAY_MS}"],
                   settings={"Miscellaneous": {"use fast stop": 1}})

    def test_fast_stop_and_disconnect_do_not_wait_for_the_devices(self):
        s = self.session
        s.wait_log("protocol opened")
        buttons = wait_until(lambda: s.window().find_all("push button", "Fast stop Stop!!!"),
                             "the Fast Stop buttons")
        buttons[0].click()
        wait_until(lambda: all(b.checked for b in buttons), "Fast Stop to show as engaged")
        s.check_responsive("after Fast Stop, with devices in their slow replies")
        buttons[0].click()
        s.dialog("Confirm").find("push button", "Yes").press()
        wait_until(lambda: not any(b.checked for b in buttons), "Fast Stop to end")
        s.check_responsive("after ending Fast Stop, with devices in their slow replies")

        disconnect = s.button("Disconnect")
        start = time.monotonic()
        disconnect.press()
        took = time.monotonic() - start
        self.assertLess(took, HANDLER, "Disconnect waited for the devices' replies")
        s.wait_log("protocol closed")


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
