"""Moving bytes: pull, push, exec-out, backup and bugreport."""

import os
import re
import unittest
import zipfile

from simtest import SimTest

ODD = b"\x00\x01\r\n\xff\xfe\xc3(tail\r"


class TransferTest(SimTest):
    def setUp(self):
        super().setUp()
        self.root = self.write_profile({
            "devices": [{"serial": "S1"}],
            "folders": ["/data/local/tmp"],
            "access": {"denied": ["/proc/kmsg", "/data/data"], "writable": ["/data/local/tmp", "/sdcard"]},
        }, {
            "/sdcard/odd.bin": ODD,
            "/sdcard/tree/a.txt": b"a",
            "/sdcard/tree/sub/b.txt": b"bb",
            "/proc/kmsg": b"kernel",
        })
        self.started()
        self.host = os.path.join(self.tmp, "host")
        os.makedirs(self.host)

    def assertSummary(self, result, prefix):
        self.assertEqual((result.status, result.err), (0, b""))
        self.assertRegex(result.text, "^" + re.escape(prefix) +
                         r" [0-9]+\.[0-9] MB/s \([0-9]+ bytes in [0-9]+\.[0-9]{3}s\)\n$")

    def test_exec_out_delivers_raw_bytes(self):
        result = self.adb("exec-out", "cat", "/sdcard/odd.bin")
        self.assertEqual((result.status, result.out, result.err), (0, ODD, b""))

    def test_exec_out_merges_stderr_and_ends_with_zero_as_real_adb_does(self):
        result = self.adb("exec-out", "cat", "/proc/kmsg")
        self.assertEqual((result.status, result.out, result.err), (0, b"cat: /proc/kmsg: Permission denied\n", b""))

    def test_pull_file_and_folder(self):
        target = os.path.join(self.host, "odd.bin")
        self.assertSummary(self.adb("pull", "/sdcard/odd.bin", target),
                           "/sdcard/odd.bin: 1 file pulled, 0 skipped.")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), ODD)
        # adb names a folder with its slash.
        self.assertSummary(self.adb("pull", "/sdcard/tree", self.host), "/sdcard/tree/: 2 files pulled, 0 skipped.")
        with open(os.path.join(self.host, "tree", "sub", "b.txt"), "rb") as f:
            self.assertEqual(f.read(), b"bb")

    def test_pull_errors_go_to_stdout(self):
        rows = [
            ("missing", "/sdcard/nope", b"adb: error: failed to stat remote object '/sdcard/nope': "
                                        b"No such file or directory\n"),
            ("denied", "/proc/kmsg", f"adb: error: failed to copy '/proc/kmsg' to '{self.host}/kmsg': "
                                     f"remote open failed: Permission denied\n".encode()),
        ]
        for name, remote, out in rows:
            with self.subTest(name):
                result = self.adb("pull", remote, os.path.join(self.host, "kmsg"))
                self.assertEqual((result.status, result.out, result.err), (1, out, b""))
        self.assertFalse(os.path.exists(os.path.join(self.host, "kmsg")))

    def test_push_into_the_copy_never_into_the_profile(self):
        local = os.path.join(self.host, "collector")
        with open(local, "wb") as f:
            f.write(b"#!/bin/sh\n")
        self.assertSummary(self.adb("push", local, "/data/local/tmp/collector"),
                           f"{local}: 1 file pushed, 0 skipped.")
        self.assertEqual(self.adb("exec-out", "cat", "/data/local/tmp/collector").out, b"#!/bin/sh\n")
        self.assertEqual(self.adb("shell", "rm", "/sdcard/odd.bin").status, 0)
        self.assertEqual(os.listdir(os.path.join(self.root, "data", "local", "tmp")) if
                         os.path.isdir(os.path.join(self.root, "data", "local", "tmp")) else [], [])
        self.assertTrue(os.path.exists(os.path.join(self.root, "sdcard", "odd.bin")))
        refused = self.adb("push", local, "/system/bin/x")
        self.assertEqual(refused.status, 1)
        self.assertRegex(refused.text, "^" + re.escape(
            f"adb: error: failed to copy '{local}' to '/system/bin/x': remote couldn't create file: "
            f"Permission denied\n{local}: 0 files pushed, 0 skipped. ") + r"[0-9.]+ MB/s \(10 bytes in ")
        missing = self.adb("push", os.path.join(self.host, "nope"), "/data/local/tmp/")
        self.assertEqual((missing.status, missing.out),
                         (1, f"adb: error: cannot stat '{self.host}/nope': No such file or directory\n".encode()))

    def test_backup_writes_backup_ab_into_the_working_folder(self):
        result = self.adb("backup", "-nocompress", "com.android.providers.telephony", cwd=self.host)
        self.assertEqual((result.status, result.err), (0, b""))
        self.assertEqual(result.out, b"WARNING: adb backup is deprecated and may be removed in a future release\n"
                                     b"Now unlock your device and confirm the backup operation...\n")
        with open(os.path.join(self.host, "backup.ab"), "rb") as f:
            self.assertTrue(f.read().startswith(b"ANDROID BACKUP\n5\n0\nnone\n"))

    def test_bugreport_writes_a_zip_into_the_working_folder(self):
        result = self.adb("bugreport", "bugreport.zip", cwd=self.host)
        self.assertEqual(result.status, 0)
        with zipfile.ZipFile(os.path.join(self.host, "bugreport.zip")) as z:
            self.assertIn("main_entry.txt", z.namelist())
        made = self.adb("shell", "bugreportz")
        self.assertRegex(made.text, r"^OK:/bugreports/bugreport-[^/]+\.zip\n$")
        path = made.text[3:].strip()
        self.assertEqual(self.adb("exec-out", "cat", path).out[:2], b"PK")


class FailingTransferTest(SimTest):
    def test_backup_and_bugreport_failures(self):
        self.write_profile({
            "devices": [{"serial": "S1"}],
            "backup": {"stderr": "adb: unable to connect for backup: closed\n", "exit": 1},
            "bugreport": {"fail": "dumpstate failed"},
        })
        self.started()
        backup = self.adb("backup", "-nocompress", "-all")
        self.assertEqual((backup.status, backup.err), (1, b"adb: unable to connect for backup: closed\n"))
        report = self.adb("bugreport", "bugreport.zip")
        self.assertEqual((report.status, report.err),
                         (1, b"adb: device failed to take a zipped bugreport: dumpstate failed\n"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "bugreport.zip")))
        self.assertEqual(self.adb("shell", "bugreportz").out, b"FAIL:dumpstate failed\n")

    def test_adb_overrides_replace_a_sub_command(self):
        self.write_profile({
            "devices": [{"serial": "S1"}],
            "adb": {"exec-out": {"stderr": "error: closed\n", "exit": 1},
                    "devices": {"responses": [{"stderr": "error: protocol fault\n", "exit": 1}, None]}},
        })
        self.started()
        self.assertEqual(self.adb("exec-out", "cat", "/x").status, 1)
        self.assertEqual(self.adb("devices").status, 1)
        self.assertEqual(self.adb("devices").out, b"List of devices attached\nS1\tdevice\n\n")


if __name__ == "__main__":
    unittest.main()
