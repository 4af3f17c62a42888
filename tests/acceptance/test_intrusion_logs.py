"""Intrusion logs through the real adb, from a phone with Advanced Protection Mode on."""

import os
import signal
import subprocess
import unittest
import zipfile

from acquire import ANSWERS
from test_real_adb import RealAdbCase


class IntrusionLogsTest(RealAdbCase):
    """Advanced Protection Mode on: logs appear while the tool waits; Ctrl+C ends the wait."""

    profile = "aapm-on.json"
    LOGS = {
        "heron-2026-12-01.zip": b"intrusion log, downloaded earlier\n",
        "heron-2026-12-21.zip": b"intrusion log, downloaded during the wait\n",
        "second device/log.bin": b"log of the second device\n",
    }

    def require(self):
        if "intrusion_logs" not in self.modules:
            self.skipTest("the intrusion_logs module is not registered yet")

    def acquire_logs(self):
        """A whole run that answers Yes and presses Ctrl+C once the last log appeared."""
        ctrl_c = (r"Detected new file: [^\n]*second device/log\.bin",
                  lambda acquisition: acquisition.child.send_signal(signal.SIGINT))
        result = self.acquire(answers=dict(ANSWERS, **{"Intrusion Logs": "Yes"}), triggers=[ctrl_c])
        self.assertIn("\nCtrl+C detected. Continuing acquisition...\n", result.out)
        self.assertIn("Intrusion Logs", [m.label for m in result.menus])
        return result

    def test_normal_mode_copies_every_log(self):
        self.acquire_logs()
        folder = os.path.join(self.acquisition.acquisition_folder(), "intrusion_logs")
        for name, content in self.LOGS.items():
            with self.subTest(log=name), open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(f.read(), content)

    def test_streaming_mode_puts_every_log_into_the_archive(self):
        identity = self.acquisition.write_key()
        self.acquire_logs()
        clear = os.path.join(self.tmp, "acquisition.zip")
        decrypted = subprocess.run(["age", "-d", "-i", identity, "-o", clear, self.acquisition.archives()[0]],
                                   capture_output=True)
        self.assertEqual(decrypted.returncode, 0, decrypted.stderr)
        with zipfile.ZipFile(clear) as archive:
            for name, content in self.LOGS.items():
                with self.subTest(log=name):
                    self.assertEqual(archive.read("intrusion_logs/" + name), content)


if __name__ == "__main__":
    unittest.main()
