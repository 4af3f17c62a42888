"""The stand-in adb against the real one: the same phone must give the same answers.

Each row runs once through bin/adb and once through Debian's adb in front of
bin/adbd, on working copies of the same profile; status, standard output and
standard error must agree (transfer rates aside). Skipped without a real adb.
"""

import os
import re
import subprocess
import sys
import unittest
import zipfile

from simtest import ADB, PROFILES, SIMULATOR, SimTest

sys.path.insert(0, SIMULATOR)

from adbsim.realadb import RealPhone, find_real_adb  # noqa: E402

RATE = re.compile(rb"[0-9.]+ MB/s \([0-9]+ bytes in [0-9.]+s\)")

ROWS = [
    ["get-state"],
    ["shell", "getprop", "ro.product.model"],
    ["shell", "ls /nope; echo $?"],
    ["shell", "exit 3"],
    ["shell", "cat", "/proc/kmsg"],
    ["shell", "[", "-f", "'/sdcard/Documents/notes.txt'", "] || echo 1"],
    ["shell", "[", "-f", "'/sdcard/Documents'", "] || echo 1"],
    ["shell", "cmd", "settings", "list", "secure"],
    ["shell", "logcat", "-d", "-b", "all", '"*:V"'],
    ["shell"],
    ["exec-out", "cat", "/proc/kmsg"],
    ["exec-out", "cat", "/sdcard/Documents/notes.txt"],
    ["pull", "/sdcard/Documents/notes.txt", "notes.txt"],
    ["pull", "/sdcard/Documents", "documents"],
    ["pull", "/sdcard/", "sdcard"],
    ["pull", "/data/data", "data"],
    ["pull", "/proc/kmsg", "kmsg"],
    ["pull", "/nope", "nope"],
    ["pull", "/sdcard/Documents/notes.txt", "/nonexistent/folder/notes.txt"],
    ["push", "/etc/hostname", "/data/local/tmp/"],
    ["push", "/etc/hostname", "/system/hostname"],
    ["push", "/nonexistent", "/data/local/tmp/"],
    ["backup", "-nocompress", "-all"],
    ["bugreport", "bugreport.zip"],
]


def content(path):
    """A file's bytes; a zip's entries and their bytes (entry times differ)."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            return {name: z.read(name) for name in z.namelist()}
    with open(path, "rb") as f:
        return f.read()


class FidelityTest(SimTest):
    def setUp(self):
        super().setUp()
        if find_real_adb() is None:
            self.skipTest("the real adb is not installed (scripts/install-deps installs it)")
        self.profile = os.path.join(PROFILES, "pixel.json")
        self.phone = RealPhone(self.tmp, self.profile, state=os.path.join(self.tmp, "real-state"))
        self.addCleanup(self.phone.stop)
        self.phone.start()
        self.phone.connect()
        for side in ("real", "stand-in"):
            os.makedirs(os.path.join(self.tmp, side))
        self.adb("start-server")

    def tearDown(self):
        self.phone.stop()
        super().tearDown()

    def test_both_answer_alike(self):
        for argv in ROWS:
            with self.subTest(argv=argv):
                real = self.phone.adb(*argv, cwd=os.path.join(self.tmp, "real"))
                stand_in = subprocess.run([ADB, *argv], capture_output=True, cwd=os.path.join(self.tmp, "stand-in"),
                                          env=dict(os.environ, TARNWICK_SIM_PROFILE=self.profile,
                                                   TARNWICK_SIM_STATE=self.state))
                self.assertEqual((stand_in.returncode, RATE.sub(b"RATE", stand_in.stdout), stand_in.stderr),
                                 (real.returncode, RATE.sub(b"RATE", real.stdout), real.stderr))
        # The files the two left behind agree too.
        for name in ("notes.txt", "documents/notes.txt", "backup.ab", "bugreport.zip"):
            with self.subTest(file=name):
                self.assertEqual(content(os.path.join(self.tmp, "stand-in", name)),
                                 content(os.path.join(self.tmp, "real", name)))


if __name__ == "__main__":
    unittest.main()
