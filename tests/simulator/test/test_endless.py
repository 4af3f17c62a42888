"""Phone files whose reads never end, and toybox timeout: what the stand-in adb does
with them on every road (shell, exec-out, pull)."""

import os
import subprocess
import unittest

from simtest import ADB, SimTest

# Far above what any case needs; only there to catch a read that never ends.
HANG_DEADLINE_S = 30


class EndlessTest(SimTest):
    def use(self, **extra):
        data = {
            "devices": [{"serial": "S1"}],
            "endless": {"/proc/kmsg": {}, "/data/log/grow.log": {"grows": 4096}},
            "fifos": ["/data/local/tmp/pipe"],
        }
        data.update(extra)
        self.write_profile(data, {"/proc/kmsg": b"<6>boot\n", "/data/log/grow.log": b"start\n"})
        self.started()

    def run_adb(self, *argv, timeout):
        """adb ended by a host-side timeout, as a tool would end it; (status, stdout)."""
        environment = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_SIM_")}
        environment.update({"TARNWICK_SIM_PROFILE": self.profile, "TARNWICK_SIM_STATE": self.state})
        try:
            done = subprocess.run([ADB, *argv], capture_output=True, cwd=self.tmp, env=environment,
                                  timeout=timeout)
            return done.returncode, done.stdout
        except subprocess.TimeoutExpired as e:
            return None, e.stdout or b""

    def test_timeout_is_there_only_when_the_profile_says_so(self):
        self.use()
        got = self.shell("timeout 1 true")
        self.assertEqual((got.status, got.errtext),
                         (127, "/system/bin/sh: timeout: inaccessible or not found\n"))
        self.use(toybox_timeout=True)
        self.assertEqual(self.shell("timeout 1 true").status, 0)
        self.assertEqual(self.shell("timeout -s KILL 5 echo hi").text, "hi\n")

    def test_timeout_ends_an_endless_read_with_status_124(self):
        self.use(toybox_timeout=True)
        for path, head in (("/proc/kmsg", b"<6>boot\n"), ("/data/local/tmp/pipe", b"")):
            with self.subTest(path=path):
                status, out = self.run_adb("shell", f"timeout 0.3 cat {path}", timeout=HANG_DEADLINE_S)
                self.assertEqual((status, out), (124, head))
                # exec-out loses the status, as on a phone.
                status, out = self.run_adb("exec-out", "timeout", "0.3", "cat", path,
                                           timeout=HANG_DEADLINE_S)
                self.assertEqual((status, out), (0, head))

    def test_without_timeout_reads_only_end_when_adb_is_killed(self):
        self.use()
        status, out = self.run_adb("shell", "cat /proc/kmsg", timeout=1)
        self.assertEqual((status, out), (None, b"<6>boot\n"))
        status, out = self.run_adb("exec-out", "cat", "/data/log/grow.log", timeout=1)
        self.assertIsNone(status)
        self.assertTrue(out.startswith(b"start\n<6>"), out[:20])
        status, _ = self.run_adb("pull", "/proc/kmsg", "kmsg", timeout=1)
        self.assertIsNone(status)
        # adb made the local file before the phone sent the content.
        with open(os.path.join(self.tmp, "kmsg"), "rb") as f:
            self.assertEqual(f.read(), b"<6>boot\n")

    def test_pull_skips_a_fifo_as_adb_does(self):
        self.use()
        got = self.adb("pull", "/data/local/tmp/pipe", "pipe")
        self.assertEqual((got.status, got.text),
                         (0, "adb: warning: skipping special file '/data/local/tmp/pipe' (mode = 0o10644)\n"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "pipe")))
        self.assertEqual(self.shell("find /data/local/tmp").text, "/data/local/tmp\n/data/local/tmp/pipe\n")


if __name__ == "__main__":
    unittest.main()
