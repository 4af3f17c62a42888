"""The phone's shell: parsing, built-ins, redirections and the command table."""

import hashlib
import os
import unittest

from simtest import SimTest

SH = "/system/bin/sh"


class ShellTest(SimTest):
    def setUp(self):
        super().setUp()
        self.root = self.write_profile({
            "devices": [{"serial": "S1"}],
            "properties": {"ro.product.cpu.abi": "arm64-v8a", "ro.build.version.sdk": "34"},
            "env": {"TMPDIR": "/data/local/tmp", "EXTERNAL_STORAGE": "/sdcard"},
            "folders": ["/data/local/tmp", "/system/xbin"],
            "access": {"denied": ["/data/data"], "writable": ["/data/local/tmp", "/sdcard"]},
            "commands": {
                "dumpsys battery": {"stdout": "level: 81\n"},
                "logcat -d -b all *:V": {"stdout": "line\n", "stderr": "warn\n", "exit": 3},
                "pm path gone": {"responses": [{"stdout": "package:/a.apk\n"}, {"exit": 1}]},
            },
            "command_patterns": [{"pattern": "md5sum /data/app/*", "stdout": "0123  x\n"}],
        }, {
            "/sdcard/a b.txt": b"space\n",
            "/sdcard/it's.txt": b"quote\n",
            "/sdcard/dir/": b"",
            "/data/data/secret": b"x",
            "/system/xbin/su": b"",
            "/system/build.prop": b"ro.x=1\n",
        })
        os.chmod(os.path.join(self.root, "system/xbin/su"), 0o755)
        self.started()

    def test_lines(self):
        rows = [
            # name, line, stdout, stderr, status
            ("echo joins words", "echo a   'b  c' \"d\"", b"a b  c d\n", b"", 0),
            ("variables", 'echo $TMPDIR "${EXTERNAL_STORAGE}" \'$HOME\'', b"/data/local/tmp /sdcard $HOME\n", b"", 0),
            ("status of last", "false; echo $?", b"1\n", b"", 0),
            ("or after failure", "false || echo yes", b"yes\n", b"", 0),
            ("and after failure", "false && echo no", b"", b"", 1),
            ("and after success", "true && echo yes", b"yes\n", b"", 0),
            ("negation", "! false", b"", b"", 0),
            ("regular file", "[ -f '/sdcard/a b.txt' ] || echo 1", b"", b"", 0),
            ("quote in path", "[ -f '/sdcard/it'\\''s.txt' ] || echo 1", b"", b"", 0),
            ("folder is no file", "[ -f /sdcard/dir ] || echo 1", b"1\n", b"", 0),
            ("folder", "[ -d /sdcard/dir ] && echo d", b"d\n", b"", 0),
            ("missing", "[ -e /sdcard/nope ] || echo 1", b"1\n", b"", 0),
            ("test builtin", "test -e /system/build.prop", b"", b"", 0),
            ("missing ]", "[ -f /x", b"", b"[: missing ]\n", 2),
            ("cat two", "cat '/sdcard/a b.txt' /nope", b"space\n", b"cat: /nope: No such file or directory\n", 1),
            ("denied", "cat /data/data/secret", b"", b"cat: /data/data/secret: Permission denied\n", 1),
            ("stderr discarded", "cat /nope 2> /dev/null", b"", b"", 1),
            ("stderr to stdout", "cat /nope 2>&1", b"cat: /nope: No such file or directory\n", b"", 1),
            ("stdout to stderr", "echo hi >&2", b"", b"hi\n", 0),
            ("pipe", "echo hi | cat", b"hi\n", b"", 0),
            ("getprop one", "getprop ro.product.cpu.abi", b"arm64-v8a\n", b"", 0),
            ("getprop missing", "getprop ro.nope", b"\n", b"", 0),
            ("getprop all", "getprop", b"[ro.build.version.sdk]: [34]\n[ro.product.cpu.abi]: [arm64-v8a]\n", b"", 0),
            ("which finds", "which -a su", b"/system/xbin/su\n", b"", 0),
            ("which misses", "which -a magisk", b"", b"", 1),
            ("unknown command", "frob x", b"", f"{SH}: frob: inaccessible or not found\n".encode(), 127),
            ("syntax", "echo 'open", b"", f"{SH}: syntax error: unterminated quoted string\n".encode(), 2),
            ("unsupported", "echo $(id)", b"",
             f"{SH}: phone simulator: unsupported shell feature: command substitution $(...)\n".encode(), 2),
            ("table, whole line", "dumpsys battery", b"level: 81\n", b"", 0),
            ("table after quote removal", 'logcat -d -b all "*:V"', b"line\n", b"warn\n", 3),
            ("table inside a list", "echo a; dumpsys battery", b"a\nlevel: 81\n", b"", 0),
            ("pattern", "md5sum /data/app/x/base.apk", b"0123  x\n", b"", 0),
            ("glob", "echo /sdcard/*.txt", b"/sdcard/a b.txt /sdcard/it's.txt\n", b"", 0),
            ("quoted glob", "echo '/sdcard/*.txt'", b"/sdcard/*.txt\n", b"", 0),
            ("ls", "ls /sdcard", b"a b.txt\ndir\nit's.txt\n", b"", 0),
            ("ls missing", "ls /nope", b"", b"ls: /nope: No such file or directory\n", 1),
            ("id", "id", b"uid=2000(shell) gid=2000(shell) groups=2000(shell),1004(input),1007(log),"
                        b"1011(adb),1015(sdcard_rw),1028(sdcard_r),1078(ext_data_rw),1079(ext_obb_rw),"
                        b"3001(net_bt_admin),3002(net_bt),3003(inet),3006(net_bw_stats),3009(readproc),"
                        b"3011(uhid),3012(readtracefs) context=u:r:shell:s0\n", b"", 0),
            ("exit status", "exit 7", b"", b"", 7),
            ("sha256", "sha256sum '/sdcard/a b.txt'",
             hashlib.sha256(b"space\n").hexdigest().encode() + b"  /sdcard/a b.txt\n", b"", 0),
        ]
        for name, line, out, err, status in rows:
            with self.subTest(name):
                result = self.shell(line)
                self.assertEqual((result.out, result.err, result.status), (out, err, status))

    def test_arguments_are_joined_with_single_spaces(self):
        result = self.adb("shell", "[", "-f", "'/sdcard/it'\\''s.txt'", "] || echo 1")
        self.assertEqual((result.out, result.status), (b"", 0))
        result = self.adb("shell", "echo", "a b", "c")
        self.assertEqual(result.out, b"a b c\n")

    def test_responses_follow_each_other_and_the_last_repeats(self):
        self.assertEqual(self.shell("pm path gone").out, b"package:/a.apk\n")
        for _ in range(2):
            self.assertEqual(self.shell("pm path gone").status, 1)

    def test_redirection_writes_phone_files_within_writable_folders(self):
        self.assertEqual(self.shell("echo one > /data/local/tmp/f; echo two >> /data/local/tmp/f").status, 0)
        self.assertEqual(self.shell("cat /data/local/tmp/f").out, b"one\ntwo\n")
        refused = self.shell("echo x > /system/y")
        self.assertEqual((refused.err, refused.status), (f"{SH}: can't create /system/y: Permission denied\n".encode(), 1))

    def test_rm_and_chmod(self):
        self.shell("echo x > /data/local/tmp/c")
        self.assertEqual(self.shell("chmod +x /data/local/tmp/c && [ -x /data/local/tmp/c ] && echo x").out, b"x\n")
        self.assertEqual(self.shell("rm /data/local/tmp/c").status, 0)
        gone = self.shell("rm /data/local/tmp/c")
        self.assertEqual((gone.err, gone.status), (b"rm: /data/local/tmp/c: No such file or directory\n", 1))
        self.assertEqual(self.shell("rm /system/build.prop").err, b"rm: /system/build.prop: Permission denied\n")

    def test_find_printf_and_errors(self):
        os.utime(os.path.join(self.root, "sdcard/a b.txt"), ns=(0, 1700000000_987654321))
        fmt = "'%T@ %m %s %u %g %p\n'"
        result = self.adb("shell", "find", "'/sdcard/a b.txt'", "-type", "f", "-printf", fmt, "2>", "/dev/null")
        self.assertEqual(result.out, b"1700000000.9876543210 644 6 root root /sdcard/a b.txt\n")
        listed = self.shell("find /sdcard")
        self.assertEqual(listed.out, b"/sdcard\n/sdcard/a b.txt\n/sdcard/dir\n/sdcard/it's.txt\n")
        denied = self.shell("find /data")
        self.assertEqual((denied.out, denied.err, denied.status),
                         (b"/data\n/data/data\n/data/local\n/data/local/tmp\n",
                          b"find: '/data/data': Permission denied\n", 1))
        missing = self.shell("find /nope 2> /dev/null")
        self.assertEqual((missing.out, missing.status), (b"", 1))


class AndroidCommandsTest(SimTest):
    def test_pixel_answers_what_an_acquisition_asks(self):
        self.started()
        rows = [
            ("abi", "getprop ro.product.cpu.abi", b"arm64-v8a\n", 0),
            ("selinux", "getenforce", b"Enforcing\n", 0),
            ("settings", "cmd settings list global",
             b"adb_enabled=1\nairplane_mode_on=0\nauto_time=1\ndevelopment_settings_enabled=1\n"
             b"device_name=Fenwick 8\nwifi_on=1\n", 0),
            ("setting", "settings get secure advanced_protection_mode", b"0\n", 0),
            ("unset setting", "settings get secure nope", b"null\n", 0),
            ("packages", "pm list packages -U -u -i",
             b"package:com.android.vending  installer=null uid:10087\n"
             b"package:org.fenwick.notes  installer=com.android.vending uid:10123\n", 0),
            ("third party", "pm list packages -3", b"package:org.fenwick.notes\n", 0),
            ("mount", "mount", None, 0),
            ("activity", "am start -n com.google.android.gms/.intrusiondetection.ui.retrieval."
                         "IntrusionDetectionRetrievalActivity",
             b"Starting: Intent { cmp=com.google.android.gms/.intrusiondetection.ui.retrieval."
             b"IntrusionDetectionRetrievalActivity }\n", 0),
        ]
        for name, line, out, status in rows:
            with self.subTest(name):
                result = self.shell(line)
                self.assertEqual(result.status, status, result)
                if out is not None:
                    self.assertEqual(result.out, out)
        env = self.shell("env").text.splitlines()
        self.assertIn("TMPDIR=/data/local/tmp", env)
        self.assertIn("EXTERNAL_STORAGE=/sdcard", env)
        self.assertIn(b"/dev/block/dm-45 on /data type f2fs", self.shell("mount").out)

    def test_logcat_dump_and_previous_boot(self):
        self.started()
        dump = self.adb("shell", "logcat", "-d", "-b", "all", '"*:V"')
        self.assertEqual(dump.status, 0)
        self.assertIn(b"\r\n", dump.out)
        self.assertIn(b"\xff\xfe", dump.out)
        previous = self.adb("shell", "logcat", "-L", "-b", "all", '"*:V"')
        self.assertTrue(previous.out.startswith(b"--------- beginning of main\n"))
        self.profile = self.profile.replace("pixel.json", "old-logcat.json")
        rejected = self.adb("shell", "logcat", "-L", "-b", "all", '"*:V"')
        self.assertEqual((rejected.status, rejected.out), (1, b""))
        self.assertTrue(rejected.err.startswith(b"logcat: invalid option -- L\n"))

    def test_failing_settings_table(self):
        self.profile = self.profile.replace("pixel.json", "failing-settings.json")
        self.started()
        self.assertEqual(self.shell("cmd settings list system").status, 0)
        failed = self.shell("cmd settings list secure")
        self.assertEqual((failed.status, failed.out), (255, b""))
        self.assertEqual(self.shell("cmd settings list global").status, 0)

    def test_odd_bytes_come_through_unchanged(self):
        self.profile = self.profile.replace("pixel.json", "odd-bytes.json")
        self.started()
        with open(os.path.join(os.path.dirname(self.profile), "outputs/odd-bytes/dumpsys.bin"), "rb") as f:
            self.assertEqual(self.shell("dumpsys").out, f.read())
        self.assertEqual(self.shell("getprop ro.product.model").out, b"Fenwick\x00 8\r\n")
        self.assertEqual(self.shell("getenforce").out, b"Enforcing\r\n")
        self.assertIn(b"TMPDIR=/data/local/tmp/x\r\n", self.shell("env").out)
        self.assertEqual(self.shell("service list").out, b"Found 1 services:\r\n0\twin\xffdow: [\x00]\r\n")


if __name__ == "__main__":
    unittest.main()
