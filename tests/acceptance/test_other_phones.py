"""Phones that differ in what the tool must cope with, acquired through the real adb."""

import os
import unittest

from acquire import Acquisition
from test_real_adb import RealAdbCase


class OtherPhonesTest(RealAdbCase):
    """Phones that differ in what the tool must cope with, each acquired in normal mode."""

    PROFILES = ["armv7.json", "emulator-x86_64.json", "odd-bytes.json", "rooted.json", "old-logcat.json",
                "no-printf.json", "awkward-names.json", "hostile-names.json", "work-profile.json",
                "backup-unconfirmed.json"]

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


if __name__ == "__main__":
    unittest.main()
