"""Every shipped profile loads, stays inside its root, and says what it claims."""

import glob
import os
import sys
import unittest

from simtest import PROFILES, SIMULATOR, SimTest

sys.path.insert(0, SIMULATOR)
from adbsim.profile import Profile  # noqa: E402


def referenced_files(value):
    if isinstance(value, dict):
        for key, item in value.items():
            if key.endswith("_file") and isinstance(item, str):
                yield item
            else:
                yield from referenced_files(item)
    elif isinstance(value, list):
        for item in value:
            yield from referenced_files(item)


class ShippedProfilesTest(unittest.TestCase):
    def test_profiles_load_and_their_files_exist(self):
        paths = sorted(glob.glob(os.path.join(PROFILES, "*.json")))
        self.assertIn(os.path.join(PROFILES, "pixel.json"), paths)
        for path in paths:
            with self.subTest(os.path.basename(path)):
                profile = Profile(path)
                self.assertTrue(profile.data.get("description"))
                for name in referenced_files(profile.data):
                    self.assertTrue(os.path.isfile(os.path.join(PROFILES, name)), name)
                for device in profile.devices:
                    self.assertTrue(os.path.isdir(device.root), device.root)

    def test_links_in_phone_roots_stay_inside(self):
        for root in [p for p in glob.glob(os.path.join(PROFILES, "*")) if os.path.isdir(p)]:
            for folder, dirs, files in os.walk(root):
                for name in dirs + files:
                    path = os.path.join(folder, name)
                    if os.path.islink(path):
                        with self.subTest(path):
                            target = os.readlink(path)
                            self.assertFalse(target.startswith("/"), "absolute links resolve on the host")
                            inside = os.path.realpath(path)
                            self.assertTrue(inside.startswith(os.path.realpath(root) + os.sep))


class FocusedProfilesTest(SimTest):
    def use(self, name):
        self.profile = os.path.join(PROFILES, name)
        self.state = os.path.join(self.tmp, name)
        self.started()

    def test_cpu_abis(self):
        for name, abi in (("pixel.json", b"arm64-v8a\n"), ("armv7.json", b"armeabi-v7a\n"),
                          ("emulator-x86_64.json", b"x86_64\n")):
            with self.subTest(name):
                self.use(name)
                self.assertEqual(self.adb("shell", "getprop ro.product.cpu.abi").out, abi)

    def test_rooted_phone(self):
        self.use("rooted.json")
        self.assertEqual(self.adb("shell", "which -a ", "su").out, b"/system/xbin/su\n/sbin/su\n")
        self.assertEqual(self.adb("shell", "which -a ", "supersu").out, b"which: not found\n")
        self.assertEqual(self.adb("shell", "which -a ", "magiskhide").status, 1)

    def test_sdcard_is_a_link_into_storage(self):
        self.use("pixel.json")
        self.assertEqual(self.adb("shell", "find", "/sdcard").out, b"/sdcard\n")
        listing = self.adb("shell", "find", "/sdcard/", "-type", "f").text.splitlines()
        self.assertIn("/sdcard/Documents/notes.txt", listing)
        self.assertEqual(self.adb("shell", "ls", "/storage/emulated/0/Documents").out, b"notes.txt\n")

    def test_shell_path_cannot_leave_the_root(self):
        self.use("pixel.json")
        self.assertEqual(self.adb("shell", "cat", "/../../../../etc/hostname").status, 1)
        self.assertEqual(self.adb("shell", "ls", "/sdcard/../../..").out, self.adb("shell", "ls", "/").out)

    def test_intrusion_logs_appear_while_the_folder_is_polled(self):
        self.use("aapm-on.json")
        self.assertEqual(self.shell("settings get secure advanced_protection_mode").out, b"1\n")
        folder = "/sdcard/Download/Intrusion Logging/"
        listings = [self.adb("shell", "find", f"'{folder}'", "2>", "/dev/null").text.splitlines()
                    for _ in range(4)]
        earlier = [folder, folder + "heron-2026-12-01.zip"]
        self.assertEqual(listings[0], earlier)
        self.assertEqual(listings[1], earlier)
        self.assertEqual(listings[2], earlier + [folder + "heron-2026-12-21.zip"])
        self.assertEqual(listings[3], earlier + [folder + "heron-2026-12-21.zip",
                                                 folder + "second device",
                                                 folder + "second device/log.bin"])
        self.assertEqual(self.adb("shell", "cat", f"'{folder}second device/log.bin'").out,
                         b"log of the second device\n")

    def test_aapm_settings_that_are_absent_or_fail(self):
        self.use("aapm-unsupported.json")
        self.assertEqual(self.shell("settings get secure advanced_protection_mode").out, b"NULL\n")
        self.use("aapm-settings-broken.json")
        failed = self.shell("settings get secure advanced_protection_mode")
        self.assertEqual((failed.status, failed.out), (255, b""))
        self.assertIn(b"Failure calling service settings", failed.err)

    def test_hostile_names_and_refused_files(self):
        self.use("hostile-names.json")
        listing = self.adb("shell", "find", "/data/anr/").text.splitlines()
        self.assertIn("/data/anr/..\\..\\anr-escape.txt", listing)
        self.assertIn("/data/anr/sub/inner/trace_01.txt", listing)
        refused = self.adb("pull", "/data/anr/held.txt", os.path.join(self.tmp, "held.txt"))
        self.assertEqual(refused.status, 1)
        self.assertIn(b"remote open failed: Permission denied", refused.out)
        climbing = self.adb("shell", "find", "/sdcard/log/").text.splitlines()
        self.assertIn("/sdcard/log/../../../../../../tmp/tarnwick-escape.txt", climbing)


if __name__ == "__main__":
    unittest.main()
