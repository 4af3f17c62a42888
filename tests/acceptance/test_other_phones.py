"""Phones that differ in what the tool must cope with, acquired through the real adb."""

import os
import subprocess
import time
import unittest
import zipfile

from acquire import SOURCE, Acquisition
from test_real_adb import RealAdbCase

# The program with bounds of its own for listed files' copies, read from
# the environment, so that an endless read ends in seconds.
TEST_EXECUTABLE = os.environ.get("TARNWICK_TEST_EXE") or os.path.join(SOURCE, "build", "tarnwick_fastretry")
READ_LIMIT_MS = 2000
READ_LIMIT_BYTES = 1 << 20
# Far above what the run needs with these bounds; only there to catch a hang.
HANG_DEADLINE_S = 300

# TARNWICK_PHONES_SHARE=k/n: this process acquires every n-th phone from the
# k-th on (k from 1), so that CTest runs the phones in n entries side by side;
# all of them when unset.
PHONES_SHARE = os.environ.get("TARNWICK_PHONES_SHARE", "1/1")

# The collector build each phone's ABI gets (None: no build fits, the modules
# use the phone's own tools), for the phones whose CPU is the point.
COLLECTOR_BUILDS = {
    "emulator-x86_64.json": ("x86_64", "collector_x86_64"),
    "tablet-x86.json": ("x86", "collector_x86"),
    "riscv64.json": ("riscv64", None),
}


class OtherPhonesTest(RealAdbCase):
    """Phones that differ in what the tool must cope with, each acquired in normal mode."""

    PROFILES = ["armv7.json", "emulator-x86_64.json", "tablet-x86.json", "riscv64.json", "odd-bytes.json",
                "rooted.json", "old-logcat.json", "no-printf.json", "awkward-names.json", "hostile-names.json",
                "work-profile.json", "backup-unconfirmed.json"]

    def test_every_phone_gives_a_whole_acquisition(self):
        share, shares = (int(n) for n in PHONES_SHARE.split("/"))
        for profile in self.PROFILES[share - 1::shares]:
            with self.subTest(profile=profile):
                folder = os.path.join(self.tmp, profile)
                os.makedirs(folder)
                acquisition = Acquisition(folder, profile)
                acquisition.phone.start()
                try:
                    self.acquire(acquisition=acquisition)
                finally:
                    acquisition.phone.stop()
                self.assertOutputsIn(acquisition.acquisition_folder(), folders=False)
                if profile in COLLECTOR_BUILDS:
                    self.assertCollectorUse(acquisition.acquisition_folder(), *COLLECTOR_BUILDS[profile])

    def assertCollectorUse(self, folder, abi, build):
        """The log names the build pushed for `abi` and the listing method; processes follow it."""
        with open(os.path.join(folder, "command.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        processes = os.path.join(folder, "processes.json" if build else "processes.txt")
        if build:
            self.assertIn(f"[DEBUG] Deploying collector binary '{build}' for architecture '{abi}'.\n", log)
            self.assertIn("[DEBUG] Using collector to collect list of files\n", log)
            self.assertNotIn("failed to upload collector", log)
        else:
            self.assertIn(f"[DEBUG] failed to upload collector: unsupported architecture for collector: {abi}\n",
                          log)
            self.assertIn("[DEBUG] Using find command to collect list of files\n", log)
        self.assertTrue(os.path.isfile(processes), f"{processes} is missing")


class EndlessReadsTest(RealAdbCase):
    """A rooted debug shell whose /proc/kmsg never ends, a growing log and a FIFO in the
    temporary folder: each copy ends at its bound, keeps what arrived and is named incomplete
    (adb pull skips the FIFO itself)."""

    CUT = ["logs/proc/kmsg", "logs/data/log/radio.log"]

    def setUp(self):
        for name, value in (("TARNWICK_TEST_READ_LIMIT_MS", str(READ_LIMIT_MS)),
                            ("TARNWICK_TEST_READ_LIMIT_BYTES", str(READ_LIMIT_BYTES))):
            self.addCleanup(os.environ.pop, name, None)
            os.environ[name] = value
        super().setUp()

    def endless_acquisition(self, mode):
        folder = os.path.join(self.tmp, mode)
        os.makedirs(folder)
        acquisition = Acquisition(folder, "endless-reads.json", TEST_EXECUTABLE)
        identity = acquisition.write_key() if mode == "streaming" else None
        acquisition.phone.start()
        self.addCleanup(acquisition.phone.stop)
        started = time.monotonic()
        result = acquisition.run([], timeout=HANG_DEADLINE_S)
        self.assertLess(time.monotonic() - started, HANG_DEADLINE_S)
        self.assertEqual(result.status, 0, result.out + result.err)
        # The verdict ends the log; the archive's own lines may follow it on the console.
        self.assertIn("\nAcquisition completed.\n", result.out)
        self.assertTrue(result.out.endswith("Press Enter to finish ...\n"), result.out)
        for name in self.CUT:
            self.assertIn(f'"{name}" was being written when its copy failed and is incomplete', result.out)
        return acquisition, identity, result

    def test_normal_mode_cuts_endless_reads_and_every_file_still_verifies(self):
        acquisition, _, result = self.endless_acquisition("normal")
        folder = acquisition.acquisition_folder()
        self.assertIsNotNone(folder, os.listdir(acquisition.work_dir))
        # adb pull skips a FIFO itself, and says so.
        self.assertIn("Skipped temp file /data/local/tmp/trace_pipe: adb: warning: skipping special file "
                      "'/data/local/tmp/trace_pipe' (mode = 0o10644)", result.out)
        self.assertFalse(os.path.exists(os.path.join(folder, "tmp", "trace_pipe")))
        with open(os.path.join(folder, "logs", "proc", "kmsg"), "rb") as f:
            self.assertTrue(f.read().startswith(b"<6>[    0.000000] Booting Linux"))
        self.assertGreaterEqual(os.path.getsize(os.path.join(folder, "logs", "data", "log", "radio.log")),
                                READ_LIMIT_BYTES)
        check = subprocess.run(["/bin/sh", "-c", "awk -F, '{print $2\"  \"$1}' \"$0\" | sha256sum --strict -c",
                                os.path.join(folder, "hashes.csv")],
                               cwd=acquisition.work_dir, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_streaming_mode_ends_endless_reads_on_the_phone(self):
        acquisition, identity, result = self.endless_acquisition("streaming")
        self.assertIn("time limit of 2 s reached on the phone", result.out)
        self.assertIn("Stopped copying temp file /data/local/tmp/trace_pipe at its limit: ", result.out)
        archives = acquisition.archives()
        self.assertEqual(len(archives), 1, os.listdir(acquisition.program_dir))
        clear = os.path.join(acquisition.folder, "acquisition.zip")
        decrypted = subprocess.run(["age", "-d", "-i", identity, "-o", clear, archives[0]], capture_output=True)
        self.assertEqual(decrypted.returncode, 0, decrypted.stderr)
        with zipfile.ZipFile(clear) as archive:
            self.assertIsNone(archive.testzip())
            self.assertTrue(archive.read("logs/proc/kmsg").startswith(b"<6>[    0.000000] Booting Linux"))
            self.assertEqual(len(archive.read("logs/data/log/radio.log")), READ_LIMIT_BYTES)


if __name__ == "__main__":
    unittest.main()
