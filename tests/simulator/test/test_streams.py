"""Streams as the real adb delivers them: exec-out, shell with and without the
shell protocol, features, and the generated large or failing streams."""

import hashlib
import os
import sys
import unittest

from simtest import SIMULATOR, SimTest

sys.path.insert(0, SIMULATOR)
from adbsim import streams  # noqa: E402

MiB = 1 << 20


class StreamTest(SimTest):
    def use(self, **extra):
        device = {"serial": "S1"}
        device.update(extra)
        self.write_profile({
            "devices": [device],
            "access": {"denied": ["/proc/kmsg"]},
            "streams": {
                "cat /data/app/big.apk": {"size": 5 * MiB + 3},
                "cat /data/app/broken.apk": {"size": 4 * MiB, "fail_after": MiB + 5,
                                             "stderr": "error: device offline\n", "exit": 1},
                "cat /data/app/crash.apk": {"size": 4 * MiB, "kill_after": 2 * MiB},
                "bu backup -nocompress -all": {"size": 1000, "delay": 0.2},
            },
        }, {"/sdcard/a b'c.txt": b"quoted\n", "/proc/kmsg": b"kernel"})
        self.started()

    def test_features_lists_the_shell_protocol_unless_the_profile_says_otherwise(self):
        self.use()
        self.assertEqual(self.adb("features").text, "shell_v2\ncmd\nstat_v2\nls_v2\nfixed_push_mkdir\n")
        self.use(features=["cmd"])
        self.assertEqual(self.adb("features").text, "cmd\n")

    def test_shell_protocol_keeps_stderr_and_status_apart(self):
        self.use()
        result = self.adb("shell", "cat", "/proc/kmsg")
        self.assertEqual((result.status, result.out, result.err),
                         (1, b"", b"cat: /proc/kmsg: Permission denied\n"))

    def test_without_the_shell_protocol_shell_is_like_exec_out(self):
        self.use(features=["cmd"])
        result = self.adb("shell", "cat", "/proc/kmsg")
        self.assertEqual((result.status, result.out, result.err),
                         (0, b"cat: /proc/kmsg: Permission denied\n", b""))

    def test_exec_out_quotes_the_words_after_the_first_and_shell_does_not(self):
        self.use()
        self.assertEqual(self.adb("exec-out", "cat", "/sdcard/a b'c.txt").out, b"quoted\n")
        self.assertEqual(self.adb("shell", "cat", "'/sdcard/a b'\\''c.txt'").out, b"quoted\n")
        unquoted = self.adb("shell", "cat", "/sdcard/a b'c.txt")
        self.assertNotEqual(unquoted.status, 0)

    def test_generated_stream_content(self):
        self.use()
        for argv in (["exec-out", "cat", "/data/app/big.apk"],
                     ["shell", "'cat'", "'/data/app/big.apk'"]):
            with self.subTest(argv[0]):
                result = self.adb(*argv)
                self.assertEqual(result.status, 0)
                self.assertEqual(len(result.out), 5 * MiB + 3)
                self.assertEqual(result.out, streams.content(5 * MiB + 3))
        self.assertEqual(streams.content(9), b"\0" * 8 + streams.base()[8:9])
        self.assertEqual(streams.base()[:32], hashlib.sha256(b"0").digest())

    def test_failing_and_killed_streams(self):
        self.use()
        broken = self.adb("shell", "cat", "/data/app/broken.apk")
        self.assertEqual((broken.status, len(broken.out), broken.err),
                         (1, MiB + 5, b"error: device offline\n"))
        crashed = self.adb("exec-out", "cat", "/data/app/crash.apk")
        self.assertEqual((crashed.status, len(crashed.out)), (-9, 2 * MiB))

    def test_backup_stream_and_file(self):
        self.use()
        self.assertEqual(self.adb("exec-out", "bu", "backup", "-nocompress", "-all").out,
                         streams.content(1000))
        self.use(backup={"size": 3 * MiB, "fail_after": MiB, "stderr": "adb: closed\n", "exit": 1})
        result = self.adb("backup", "-nocompress", "-all", cwd=self.tmp)
        self.assertEqual((result.status, result.err), (1, b"adb: closed\n"))
        self.assertEqual(os.path.getsize(os.path.join(self.tmp, "backup.ab")), MiB)


if __name__ == "__main__":
    unittest.main()
