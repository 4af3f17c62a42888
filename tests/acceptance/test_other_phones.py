"""Phones that differ in what the tool must cope with, acquired through the real adb."""

import os
import unittest

from acquire import Acquisition
from test_real_adb import RealAdbCase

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
        for profile in self.PROFILES:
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


if __name__ == "__main__":
    unittest.main()
