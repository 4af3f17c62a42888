"""The device side (bin/adbd) behind Debian's real adb, and its guard against bad packets.

The real client decides here: each test gives it its own server port and
home, and ends that server afterwards (adbsim.realadb). Without a real adb
on PATH those tests are skipped; the packet tests need none.
"""

import hashlib
import os
import random
import socket
import struct
import sys
import unittest

from simtest import SIMULATOR, SimTest

sys.path.insert(0, SIMULATOR)

from adbsim import streams, wire  # noqa: E402
from adbsim.realadb import RealPhone, find_real_adb  # noqa: E402

ODD = b"\x00\x01\r\n\xff\xfe\xc3(tail\r"
BIG = random.Random(16).randbytes(3 * 1024 * 1024 + 17)  # many DATA chunks and WRTE messages
HUGE, CUT = 5 * 1024 * 1024 + 3, 1024 * 1024


class PhoneTest(SimTest):
    """A phone from a profile of the test's own, behind the real adb."""

    features = None

    def setUp(self):
        super().setUp()
        if find_real_adb() is None:
            self.skipTest("the real adb is not installed (scripts/install-deps installs it)")
        profile = {
            "devices": [{"serial": "S1"}],
            "folders": ["/data/local/tmp", "/data/data/x"],
            "properties": {"ro.product.name": "heron", "ro.product.model": "Fenwick 8",
                           "ro.product.device": "heron"},
            "access": {"denied": ["/proc/kmsg", "/data/data"], "writable": ["/data/local/tmp", "/sdcard"],
                       "read_only": ["/system"]},
            "backup": {"stdout_b64": "QU5EUk9JRCBCQUNLVVAKNQowCm5vbmUKAAE="},
            "streams": {"cat /sdcard/huge.bin": {"size": HUGE}, "cat /sdcard/cut.bin": {"size": HUGE, "fail_after": CUT},
                        "cat /sdcard/log.txt": {"size": HUGE, "content": "log"}},
        }
        if self.features is not None:
            profile["features"] = self.features
        self.write_profile(profile, {
            "/sdcard/odd.bin": ODD,
            "/sdcard/big.bin": BIG,
            "/sdcard/tree/a.txt": b"a",
            "/sdcard/tree/sub/b.txt": b"bb",
            "/proc/kmsg": b"kernel",
            "/system/bin/": b"",
        })
        self.phone = RealPhone(self.tmp, self.profile)
        self.addCleanup(self.phone.stop)
        self.phone.start()
        self.phone.connect()
        self.host = os.path.join(self.tmp, "host")
        os.makedirs(self.host)

    def tearDown(self):
        self.phone.stop()  # before the folder goes
        super().tearDown()

    def adb(self, *argv, **kwargs):
        done = self.phone.adb(*argv, cwd=self.host, **kwargs)
        return (done.returncode, done.stdout, done.stderr)


class RealAdbTest(PhoneTest):
    def test_the_client_sees_one_phone_by_its_properties(self):
        status, out, _ = self.adb("devices", "-l")
        self.assertEqual(status, 0)
        self.assertRegex(out.decode(), rf"\n{self.phone.address} +device product:heron model:Fenwick_8 "
                                       r"device:heron transport_id:\d+\n")
        self.assertEqual(self.adb("get-state")[:2], (0, b"device\n"))
        banner = self.phone.events("cnxn")[0]["banner"]
        self.assertTrue(banner.startswith("host::features="), banner)

    def test_shell_keeps_streams_apart_and_ends_with_the_phone_status(self):
        rows = [
            # argv after "shell", status, stdout, stderr
            (["echo", "a", "b"], 0, b"a b\n", b""),
            (["ls /nope; echo after"], 0, b"after\n", b"ls: /nope: No such file or directory\n"),
            (["cat", "/proc/kmsg"], 1, b"", b"cat: /proc/kmsg: Permission denied\n"),
            (["exit", "3"], 3, b"", b""),
            (["nosuch"], 127, b"", b"/system/bin/sh: nosuch: inaccessible or not found\n"),
            (["[", "-f", "'/sdcard/odd.bin'", "] || echo 1"], 0, b"", b""),
            (["[", "-f", "'/sdcard/tree'", "] || echo 1"], 0, b"1\n", b""),
            (["cat", "/sdcard/odd.bin"], 0, ODD, b""),
        ]
        for argv, status, out, err in rows:
            with self.subTest(argv=argv):
                self.assertEqual(self.adb("shell", *argv), (status, out, err))
        services = [e["service"] for e in self.phone.events("open")]
        self.assertIn("shell,v2,raw:echo a b", [s.replace("TERM=xterm,", "") for s in services])

    def test_exec_out_gives_raw_bytes_with_stderr_mixed_in_and_status_zero(self):
        self.assertEqual(self.adb("exec-out", "cat", "/sdcard/odd.bin"), (0, ODD, b""))
        self.assertEqual(self.adb("exec-out", "cat /proc/kmsg; exit 4"),
                         (0, b"cat: /proc/kmsg: Permission denied\n", b""))
        self.assertEqual(self.adb("exec-out", "cat", "/sdcard/big.bin")[1], BIG)

    def test_pull_copies_files_and_folders_and_reports_the_phone_errors(self):
        status, out, _ = self.adb("pull", "/sdcard/big.bin", "big.bin")
        self.assertEqual(status, 0, out)
        self.assertRegex(out.decode(), r"^/sdcard/big.bin: 1 file pulled, 0 skipped\. ")
        with open(os.path.join(self.host, "big.bin"), "rb") as f:
            self.assertEqual(f.read(), BIG)
        status, out, _ = self.adb("pull", "/sdcard/tree", "copy")
        self.assertEqual(status, 0, out)
        with open(os.path.join(self.host, "copy", "sub", "b.txt"), "rb") as f:
            self.assertEqual(f.read(), b"bb")
        rows = [
            ("/proc/kmsg", b"adb: error: failed to copy '/proc/kmsg' to 'k': remote open failed: "
                           b"Permission denied\n"),
            ("/nope", b"adb: error: failed to stat remote object '/nope': No such file or directory\n"),
        ]
        for remote, message in rows:
            with self.subTest(remote=remote):
                self.assertEqual(self.adb("pull", remote, "k"), (1, message, b""))

    def test_push_writes_into_the_working_copy_or_reports_the_refusal(self):
        local = os.path.join(self.host, "f.bin")
        with open(local, "wb") as f:
            f.write(BIG)
        os.chmod(local, 0o755)
        status, out, _ = self.adb("push", local, "/data/local/tmp/new/f.bin")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.adb("exec-out", "cat", "/data/local/tmp/new/f.bin")[1], BIG)
        self.assertEqual(self.adb("shell", "ls", "-l", "/data/local/tmp/new")[1][:10], b"-rwxr-xr-x")
        rows = [
            ("/system/bin/f.bin", b"Read-only file system"),
            ("/data/local/tmp/missing/", b"Is a directory"),
        ]
        for remote, reason in rows:
            with self.subTest(remote=remote):
                status, out, _ = self.adb("push", local, remote)
                self.assertEqual(status, 1)
                self.assertIn(b"adb: error: failed to copy '" + local.encode() + b"' to '" + remote.encode() +
                              b"': remote couldn't create file: " + reason + b"\n", out)

    def test_backup_and_bugreport_land_in_the_working_folder(self):
        status, out, _ = self.adb("backup", "-nocompress", "-all")
        self.assertEqual(status, 0, out)
        with open(os.path.join(self.host, "backup.ab"), "rb") as f:
            self.assertEqual(f.read(), b"ANDROID BACKUP\n5\n0\nnone\n\0\1")
        self.assertEqual(self.phone.events("backup")[0]["args"], ["-nocompress", "-all"])
        status, out, err = self.adb("bugreport", "bugreport.zip")
        self.assertEqual(status, 0, out + err)
        with open(os.path.join(self.host, "bugreport.zip"), "rb") as f:
            self.assertEqual(f.read(2), b"PK")


    def test_generated_streams_flow_as_made_and_a_broken_one_takes_the_phone_offline(self):
        self.assertEqual(self.adb("exec-out", "cat", "/sdcard/huge.bin"), (0, streams.content(HUGE), b""))
        self.assertEqual(self.adb("shell", "cat", "/sdcard/huge.bin"), (0, streams.content(HUGE), b""))
        # Compared by digest: a difference in 5 MiB is not worth a diff.
        status, out, err = self.adb("exec-out", "cat", "/sdcard/log.txt")
        self.assertEqual((status, hashlib.sha256(out).hexdigest(), err),
                         (0, hashlib.sha256(streams.content(HUGE, kind="log")).hexdigest(), b""))
        status, out, _ = self.adb("exec-out", "cat", "/sdcard/cut.bin")
        self.assertEqual((status, out), (0, streams.content(CUT)))
        self.assertTrue(self.phone.wait_for_events("disconnect"))


class OldPhoneTest(PhoneTest):
    """A phone whose adbd predates the shell protocol and the v2 sync requests."""

    features = []

    def test_the_client_falls_back_and_loses_the_status(self):
        self.assertEqual(self.adb("shell", "cat /proc/kmsg; exit 3"),
                         (0, b"cat: /proc/kmsg: Permission denied\n", b""))
        status, out, _ = self.adb("pull", "/sdcard/tree", "copy")
        self.assertEqual(status, 0, out)
        with open(os.path.join(self.host, "copy", "sub", "b.txt"), "rb") as f:
            self.assertEqual(f.read(), b"bb")
        requests = {e["request"] for e in self.phone.events("sync")}
        self.assertTrue({"STAT", "LIST", "RECV"} <= requests, requests)
        self.assertFalse({"STA2", "LIS2"} & requests, requests)
        self.assertTrue(self.phone.events("open")[0]["service"].startswith("shell:"))


class BadPacketTest(SimTest):
    """Whatever breaks the protocol closes the connection; the phone stays up."""

    def setUp(self):
        super().setUp()
        self.phone = RealPhone(self.tmp, self.profile, adb="/nonexistent/adb")
        self.phone.adb_path = None  # no client is involved
        self.addCleanup(self.phone.stop)
        self.phone.start()

    def tearDown(self):
        self.phone.stop()
        super().tearDown()

    def exchange(self, data):
        """Sends raw bytes; returns what came back until the phone closed (None: it did not)."""
        with socket.create_connection(("127.0.0.1", self.phone.port), timeout=60) as s:
            s.sendall(data)
            received = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return received
                    received += chunk
            except socket.timeout:
                return None

    def test_malformed_messages_close_the_connection(self):
        cnxn = wire.encode(wire.Message(wire.CNXN, 0x01000001, 4096, b"host::"))
        rows = [
            ("bad magic", struct.pack("<6I", wire.CNXN, 0x01000001, 4096, 0, 0, 0)),
            ("unknown command", struct.pack("<6I", 0x58585858, 0, 0, 0, 0, 0x58585858 ^ 0xFFFFFFFF)),
            ("payload above the maximum", struct.pack("<6I", wire.CNXN, 0x01000001, 4096, 1 << 24, 0,
                                                      wire.CNXN ^ 0xFFFFFFFF)),
            ("bad checksum of version 1", struct.pack("<6I", wire.CNXN, 0x01000000, 4096, 2, 7,
                                                      wire.CNXN ^ 0xFFFFFFFF) + b"ab"),
            ("open before connecting", wire.encode(wire.Message(wire.OPEN, 1, 0, b"shell:id\0"))),
            ("open without an id", cnxn + wire.encode(wire.Message(wire.OPEN, 0, 0, b"shell:id\0"))),
            ("payload above the agreed maximum", cnxn + struct.pack("<6I", wire.WRTE, 1, 1, 8192, 0,
                                                                    wire.WRTE ^ 0xFFFFFFFF)),
        ]
        for name, data in rows:
            with self.subTest(name):
                self.assertIsNotNone(self.exchange(data), "the connection stayed open")
        errors = self.phone.events("protocol-error")
        self.assertEqual(len(errors), len(rows), errors)
        # A well-formed exchange still works afterwards.
        self.assertIn(b"device::", self.exchange(cnxn + b"\xff" * 24) or b"")

    def test_unknown_services_are_refused(self):
        cnxn = wire.encode(wire.Message(wire.CNXN, 0x01000001, 4096, b"host::"))
        opened = wire.encode(wire.Message(wire.OPEN, 5, 0, b"reboot:\0"))
        answer = self.exchange(cnxn + opened + b"\0" * 24)
        refusal = wire.encode(wire.Message(wire.CLSE, 0, 5))
        self.assertIn(refusal, answer)

    def test_it_listens_on_loopback_only(self):
        with open("/proc/net/tcp", encoding="ascii") as f:
            rows = [line.split() for line in f.readlines()[1:]]
        listening = [r[1] for r in rows if r[3] == "0A" and r[1].endswith(f":{self.phone.port:04X}")]
        self.assertEqual(listening, [f"0100007F:{self.phone.port:04X}"])


if __name__ == "__main__":
    unittest.main()
