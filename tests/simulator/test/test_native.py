"""Programs pushed to the phone run for real, natively or under qemu-user."""

import os
import shutil
import subprocess
import unittest

from simtest import SimTest

SCRIPT = b"""#!/bin/sh
# A stand-in collector: prints each listed path, then the first argument untouched.
echo "cwd $(pwd)"
for entry in "$2"/*; do echo "{\\"path\\":\\"$entry\\"}"; done
echo "relative $3" >&2
exit 3
"""

PROGRAM = r"""
#include <stdio.h>
int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        char line[64] = "";
        FILE *f = fopen(argv[i], "r");
        if (f) { if (!fgets(line, sizeof line, f)) line[0] = 0; fclose(f); }
        printf("%s: %s", argv[i], f ? line : "unreadable\n");
    }
    return 0;
}
"""


class NativeTest(SimTest):
    def setUp(self):
        super().setUp()
        self.write_profile({"devices": [{"serial": "S1"}], "folders": ["/data/local/tmp"]},
                           {"/sdcard/a.txt": b"alpha\n", "/sdcard/b.txt": b"beta\n"})
        self.started()

    def install(self, local):
        pushed = self.adb("push", local, "/data/local/tmp/collector")
        self.assertEqual(pushed.status, 0, pushed)

    def test_pushed_script_runs_against_the_phone_root(self):
        local = os.path.join(self.tmp, "collector")
        with open(local, "wb") as f:
            f.write(SCRIPT)
        os.chmod(local, 0o600)
        self.install(local)
        refused = self.adb("shell", "/data/local/tmp/collector", "find", "/sdcard")
        self.assertEqual((refused.status, refused.err),
                         (126, b"/system/bin/sh: /data/local/tmp/collector: can't execute: Permission denied\n"))
        self.assertEqual(self.adb("shell", "chmod", "+x", "/data/local/tmp/collector").status, 0)
        result = self.adb("shell", "'/data/local/tmp/collector'", "find", "'/sdcard'", "rel/x")
        self.assertEqual((result.status, result.out, result.err),
                         (3, b'cwd /\n{"path":"/sdcard/a.txt"}\n{"path":"/sdcard/b.txt"}\n', b"relative rel/x\n"))

    def test_foreign_elf_without_emulator_is_an_exec_format_error(self):
        local = os.path.join(self.tmp, "collector")
        header = bytearray(64)
        header[:6] = b"\x7fELF\x02\x01"
        header[18:20] = (0x1234).to_bytes(2, "little")
        with open(local, "wb") as f:
            f.write(bytes(header))
        os.chmod(local, 0o755)
        self.install(local)
        result = self.adb("shell", "/data/local/tmp/collector", "ps")
        self.assertEqual((result.status, result.err),
                         (126, b"/system/bin/sh: /data/local/tmp/collector: can't execute: Exec format error\n"))

    def test_arm_builds_run_under_qemu(self):
        builds = [("aarch64", "aarch64-linux-gnu-gcc", "qemu-aarch64-static"),
                  ("armv7", "arm-linux-gnueabihf-gcc", "qemu-arm-static")]
        source = os.path.join(self.tmp, "probe.c")
        with open(source, "w") as f:
            f.write(PROGRAM)
        for name, compiler, emulator in builds:
            with self.subTest(name):
                if not shutil.which(compiler) or not shutil.which(emulator):
                    self.skipTest(f"{compiler} or {emulator} is not installed")
                binary = os.path.join(self.tmp, "probe-" + name)
                subprocess.run([compiler, "-static", "-O1", "-o", binary, source], check=True)
                self.install(binary)
                result = self.adb("shell", "/data/local/tmp/collector", "/sdcard/a.txt", "/sdcard/nope")
                self.assertEqual((result.status, result.out, result.err),
                                 (0, b"/sdcard/a.txt: alpha\n/sdcard/nope: unreadable\n", b""))


if __name__ == "__main__":
    unittest.main()
