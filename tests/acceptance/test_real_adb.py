"""Whole acquisitions through Debian's real adb, of the simulated phone behind bin/adbd.

Every registered module runs (menus answered through standard input), in
normal mode and in streaming mode; results are checked with age and unzip,
the way an investigator would open them. Each test has its own adb server
port and ends that server. Without a real adb on PATH the tests are skipped.
"""

import io
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import zipfile

from acquire import ANSWERS, Acquisition, find_real_adb

# What each module leaves: files, folders (ending in "/") that hold at least one file, and
# "a|b" for either (processes.txt where no collector fits the phone). logcat_old.txt is
# left out: a phone whose logcat has no -L gives none. A module without a row still runs
# and must not fail.
OUTPUTS = {
    "backup": ["backup.ab"],
    "intrusion_logs": [],
    "packages": ["packages.json", "users.txt", "apks/"],
    "getprop": ["getprop.txt"],
    "dumpsys": ["dumpsys.txt"],
    "processes": ["processes.json|processes.txt"],
    "services": ["services.txt"],
    "bugreport": ["bugreport.zip"],
    "files": ["files.json"],
    "settings": ["settings_system.txt", "settings_secure.txt", "settings_global.txt"],
    "selinux": ["selinux.txt"],
    "environment": ["env.txt"],
    "root_binaries": ["root_binaries.json"],
    "mounts": ["mounts.json"],
    "logcat": ["logcat.txt"],
    "logs": ["logs/"],
    # The pixel's temporary folder holds only the collector the tool pushed,
    # which is left out.
    "temp": [],
}

# The menus each module asks; "Remove" only outside streaming mode, "Intrusion Logs" only
# on a phone that knows Advanced Protection Mode (pixel.json does; it is off there, so
# "Yes" takes the logs already on the phone and does not wait).
MENUS = {
    "backup": ["Backup"],
    "packages": ["Download", "Remove"],
    "intrusion_logs": ["Intrusion Logs"],
}


def present(folder, name):
    """A file of that name, or a folder ("name/") with something in it."""
    path = os.path.join(folder, name)
    if name.endswith("/"):
        return os.path.isdir(path) and bool(os.listdir(path))
    return os.path.isfile(path)


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class RealAdbCase(unittest.TestCase):
    """A test folder with the program and a simulated phone behind the real adb."""

    profile = "pixel.json"
    aapm_compatible = True

    def setUp(self):
        if find_real_adb() is None:
            self.skipTest("the real adb is not installed (scripts/install-deps installs it)")
        self.tmp = tempfile.mkdtemp(prefix="tarnwick-acceptance-")
        self.addCleanup(self.clean_up)  # runs also when setUp fails or skips
        self.acquisition = Acquisition(self.tmp, self.profile)
        self.phone = self.acquisition.phone
        self.modules = self.acquisition.modules()
        self.assertIn("getprop", self.modules)
        self.require()
        self.phone.start()

    def require(self):
        """Skips the test when what it needs is missing; before the phone starts."""

    def clean_up(self):
        self.phone.stop()
        outcome = getattr(self, "_outcome", None)
        if outcome is not None and not outcome.success:
            print(f"\ntest folder kept: {self.tmp}")
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def acquire(self, *args, acquisition=None, answers=ANSWERS, triggers=()):
        """A run that must end well: the tool, the phone and the adb server all content."""
        acquisition = acquisition or self.acquisition
        phone = acquisition.phone
        result = acquisition.run(list(args), answers, triggers)
        self.assertEqual(result.status, 0, result.out + result.err)
        # The verdict ends the log; the archive's own lines may follow it on the console.
        self.assertIn("\nAcquisition completed.\n", result.out)
        self.assertTrue(result.out.endswith("Press Enter to finish ...\n"), result.out)
        failures = [line for line in result.out.splitlines() if "ERROR:" in line]
        self.assertEqual(failures, [], result.out)
        # The phone saw only well-formed requests it could serve.
        self.assertEqual(phone.events("protocol-error") + phone.events("service-error"), [])
        refused = [e["service"] for e in phone.events("open") if not e["accepted"]]
        self.assertEqual(refused, [])
        # The tool stopped the adb server it used.
        self.assertFalse(listening(phone.server_port), "the adb server is still running")
        return result

    def assertOutputsIn(self, folder, folders=True):
        """Every module's files, and with `folders` its folders (what they hold depends on the phone)."""
        for name in ["acquisition.json", "hashes.csv", "command.log"] + self.expected_outputs():
            if name.endswith("/") and not folders:
                continue
            with self.subTest(output=name):
                self.assertTrue(any(present(folder, n) for n in name.split("|")), f"{name} is missing")

    def expected_menus(self, streaming):
        labels = [label for module in self.modules for label in MENUS.get(module, [])]
        return [label for label in labels if not (streaming and label == "Remove") and
                (self.aapm_compatible or label != "Intrusion Logs")]

    def expected_outputs(self):
        return [name for module in self.modules for name in OUTPUTS.get(module, [])]


class AcquisitionTest(RealAdbCase):
    def test_normal_mode_leaves_a_folder_whose_hashes_verify(self):
        result = self.acquire()
        self.assertEqual([m.label for m in result.menus], self.expected_menus(streaming=False))
        folder = self.acquisition.acquisition_folder()
        self.assertIsNotNone(folder, os.listdir(self.acquisition.work_dir))
        uuid = os.path.basename(folder)
        self.assertIn(f"\nStarted new acquisition in {uuid}\n", result.out)
        if "temp" in self.modules:
            self.assertIn("\nLeaving out /data/local/tmp/collector: the collector this tool pushed", result.out)
        self.assertOutputsIn(folder)
        with open(os.path.join(folder, "hashes.csv"), encoding="utf-8") as f:
            rows = [line.rstrip("\n").split(",") for line in f]
        self.assertIn(f"{uuid}/command.log", [name for name, _ in rows])
        # Every row, the log's too, as an investigator checks it (the rows name
        # the files from the folder the tool ran in).
        check = subprocess.run(["/bin/sh", "-c", "awk -F, '{print $2\"  \"$1}' \"$0\" | sha256sum --strict -c",
                                os.path.join(folder, "hashes.csv")],
                               cwd=self.acquisition.work_dir, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        for name in self.expected_outputs():
            if name.endswith(".zip"):
                check = subprocess.run(["unzip", "-t", os.path.join(folder, name)], capture_output=True)
                self.assertEqual(check.returncode, 0, check.stdout)

    def test_streaming_mode_leaves_only_an_archive_that_age_and_unzip_open(self):
        identity = self.acquisition.write_key()
        result = self.acquire()
        self.assertIn("Using encrypted streaming mode - data will be written directly to encrypted archive\n",
                      result.out)
        self.assertEqual([m.label for m in result.menus], self.expected_menus(streaming=True))
        self.assertEqual(os.listdir(self.acquisition.work_dir), [])
        archives = self.acquisition.archives()
        self.assertEqual(len(archives), 1, os.listdir(self.acquisition.program_dir))
        self.assertEqual(sorted(os.listdir(self.acquisition.program_dir)),
                         sorted(["tarnwick", "key.txt", os.path.basename(archives[0]),
                                 os.path.basename(archives[0]) + ".sha256"]))
        clear = os.path.join(self.tmp, "acquisition.zip")
        decrypted = subprocess.run(["age", "-d", "-i", identity, "-o", clear, archives[0]], capture_output=True)
        self.assertEqual(decrypted.returncode, 0, decrypted.stderr)
        check = subprocess.run(["unzip", "-t", clear], capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout)
        with zipfile.ZipFile(clear) as archive:
            names = archive.namelist()
            for name in ["acquisition.json", "command.log"] + self.expected_outputs():
                with self.subTest(entry=name):
                    self.assertTrue(any(n in names or n.endswith("/") and any(e.startswith(n) and e != n for e in names)
                                        for n in name.split("|")), names)
                if name.endswith(".zip"):
                    with zipfile.ZipFile(io.BytesIO(archive.read(name))) as inner:
                        self.assertIsNone(inner.testzip())


class InterruptionTest(RealAdbCase):
    """Interrupted runs and a phone that goes away mid-run still finish what they collected."""

    def open_archive(self, identity, acquisition=None):
        acquisition = acquisition or self.acquisition
        archives = acquisition.archives()
        self.assertEqual(len(archives), 1, os.listdir(acquisition.program_dir))
        clear = os.path.join(acquisition.folder, "acquisition.zip")
        decrypted = subprocess.run(["age", "-d", "-i", identity, "-o", clear, archives[0]], capture_output=True)
        self.assertEqual(decrypted.returncode, 0, decrypted.stderr)
        check = subprocess.run(["unzip", "-t", clear], capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout)
        with zipfile.ZipFile(clear) as archive:
            return archive.namelist()

    def test_signals_mid_run_close_a_valid_archive(self):
        # The phone takes a minute to make its bugreport: the signal comes while the run waits for
        # it, however slow the machine, so no later module can have started.
        folder = os.path.join(self.tmp, "slow-bugreport")
        os.makedirs(folder)
        acquisition = Acquisition(folder, "slow-bugreport.json")
        acquisition.phone.start()
        self.addCleanup(acquisition.phone.stop)
        identity = acquisition.write_key()
        for name, number, status in (("SIGINT", signal.SIGINT, 130), ("SIGTERM", signal.SIGTERM, 143)):
            with self.subTest(signal=name):
                for stale in acquisition.archives():
                    os.remove(stale)
                    os.remove(stale + ".sha256")
                result = acquisition.run(
                    [], ANSWERS, [(r"Generating a bugreport for the device",
                                   lambda a, number=number: a.child.send_signal(number))])
                self.assertEqual(result.status, status, result.out + result.err)
                self.assertIn("Acquisition interrupted, finishing what was collected...", result.out)
                self.assertNotIn("Press Enter", result.out)
                self.assertFalse(listening(acquisition.phone.server_port), "the adb server is still running")
                names = self.open_archive(identity, acquisition)
                for entry in ("getprop.txt", "dumpsys.txt", "services.txt", "acquisition.json", "command.log"):
                    self.assertIn(entry, names)
                self.assertNotIn("files.json", names)  # no module ran after the signal

    def test_a_phone_unplugged_mid_run_fails_the_rest_and_keeps_the_archive(self):
        identity = self.acquisition.write_key()
        result = self.acquisition.run(
            [], ANSWERS, [(r"Collecting device diagnostic information", lambda a: a.phone.unplug())])
        self.assertEqual(result.status, 3, result.out + result.err)
        self.assertRegex(result.out, r"Module logcat: FAILED")
        # Modules that take failed commands for empty answers fail with adb's words too.
        for module in ("files", "root_binaries", "mounts"):
            self.assertRegex(result.out, rf"\nERROR: failed to run module {module}: the phone was lost: error: ")
            self.assertRegex(result.out, rf"\nModule {module}: FAILED")
        self.assertIn("\nAcquisition completed.\n", result.out)
        names = self.open_archive(identity)
        for entry in ("getprop.txt", "acquisition.json", "command.log"):
            self.assertIn(entry, names)


if __name__ == "__main__":
    unittest.main()
