"""The packages phones: listing variants, pm path failures and the APK files."""

import hashlib
import os
import unittest

from simtest import SimTest, PROFILES

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(PROFILES)), "apk", "fixtures")


class PackagesPhoneTest(SimTest):
    profile_name = "packages.json"

    def test_listing_with_installers_and_the_failing_system_listing(self):
        r = self.adb("shell", "pm", "list", "packages", "-U", "-u", "-i", "--user 0")
        self.assertEqual(r.status, 0)
        lines = r.text.splitlines()
        self.assertEqual(lines[0], "package:org.fenwick.signed  installer=com.android.vending uid:10201")
        self.assertIn("package:../../escape  installer=null uid:10206", lines)
        r = self.adb("shell", "pm", "list", "packages", "-s")
        self.assertEqual((r.status, r.text), (1, "package:com.android.deskclock\n"))

    def test_pm_path_and_digests(self):
        r = self.adb("shell", "pm", "path", "'org.fenwick.broken'")
        self.assertEqual((r.status, r.text, r.errtext.endswith("Error: package manager busy\n")), (1, "", True))
        r = self.adb("shell", "pm", "path", "'org.fenwick.quoted'")
        self.assertEqual(r.text, "package:/data/app/it's here/base.apk\n")
        with open(os.path.join(FIXTURES, "dsa-v1v2v3.apk"), "rb") as f:
            want = hashlib.md5(f.read()).hexdigest()
        r = self.adb("shell", "md5sum", "'/data/app/it'\\''s here/base.apk'")
        self.assertEqual(r.text, f"{want}  /data/app/it's here/base.apk\n")
        r = self.adb("shell", "md5sum", "'/data/app/~~Z29uZQ==/org.fenwick.gone-eA==/base.apk'")
        self.assertEqual(r.status, 1)


class OldPackageManagerTest(SimTest):
    profile_name = "packages-old-pm.json"

    def test_listing_with_installers_fails_the_other_works(self):
        r = self.adb("shell", "pm", "list", "packages", "-U", "-u", "-i")
        self.assertEqual((r.status, r.errtext.endswith("Error: Unknown option: -i\n")), (1, True))
        r = self.adb("shell", "pm", "list", "packages", "-U", "-u")
        self.assertEqual(r.text.splitlines()[0], "package:org.fenwick.signed uid:10201")


if __name__ == "__main__":
    unittest.main()
