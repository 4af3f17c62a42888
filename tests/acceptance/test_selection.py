"""Device selection at a terminal, through Debian's real adb: the wait has no limit there.

Without a terminal the run gives up after three rounds (tests/driver); on a
terminal someone may still plug in or authorise the phone, so the loop keeps
trying, every message naming what is attached, until the user stops it.
"""

import os
import pty
import select
import signal
import subprocess
import time
import unittest

from test_other_phones import TEST_EXECUTABLE
from test_real_adb import RealAdbCase

ERROR = b"Error trying to connect over ADB: serial NOPE not found in the device list; attached: "
DEADLINE_S = 300


class SelectionAtATerminalTest(RealAdbCase):
    def test_the_wait_goes_on_past_three_rounds_until_the_user_stops_it(self):
        self.phone.connect()
        controller, terminal = pty.openpty()
        child = subprocess.Popen([TEST_EXECUTABLE, "-serial", "NOPE"], stdin=terminal, stdout=terminal,
                                 stderr=terminal, cwd=self.acquisition.work_dir, env=self.phone.env(),
                                 close_fds=True)
        os.close(terminal)
        out = b""
        deadline = time.monotonic() + DEADLINE_S
        try:
            while out.count(ERROR) < 5 and time.monotonic() < deadline:
                ready, _, _ = select.select([controller], [], [], 1.0)
                if ready:
                    try:
                        out += os.read(controller, 65536)
                    except OSError:
                        break
            child.send_signal(signal.SIGINT)
            status = child.wait(60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            os.close(controller)
        self.assertGreaterEqual(out.count(ERROR), 5, out.decode("utf-8", "replace"))
        self.assertIn(ERROR + self.phone.address.encode() + b" (device)", out)
        self.assertNotIn(b"giving up", out)
        # Ctrl+C before the acquisition exists ends the process as the signal does.
        self.assertIn(status, (130, -signal.SIGINT), out.decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
