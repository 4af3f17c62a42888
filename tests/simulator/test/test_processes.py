"""The pushed collector's `ps` lists the phone's processes, never the host's."""

import json
import re
import os
import shutil
import sys
import unittest

from simtest import PROFILES, SIMULATOR, SimTest

sys.path.insert(0, SIMULATOR)
from adbsim.profile import Profile  # noqa: E402

NATIVE = os.environ.get("TARNWICK_TEST_COLLECTOR", "")
# The phone builds, with the emulator each needs on this machine (None: none).
PHONE_BUILDS = [("arm64", os.environ.get("TARNWICK_TEST_COLLECTOR_ARM64", ""), "qemu-aarch64-static"),
                ("x86", os.environ.get("TARNWICK_TEST_COLLECTOR_X86", ""), None),
                ("x86_64", os.environ.get("TARNWICK_TEST_COLLECTOR_X86_64", ""), None)]
MARKER = "TARNWICK_HOST_ONLY_MARKER"


class CollectorPsTest(SimTest):
    def setUp(self):
        super().setUp()
        self.state = os.path.join(self.tmp, "state")
        self.phone = Profile(os.path.join(PROFILES, "pixel.json")).devices[0].get("processes")
        self.started()

    def ps(self, collector, **env):
        if not os.path.isfile(collector):
            self.skipTest("collector build not given (run through ctest)")
        self.assertEqual(self.adb("push", collector, "/data/local/tmp/collector").status, 0)
        self.assertEqual(self.adb("shell", "chmod", "755", "/data/local/tmp/collector").status, 0)
        result = self.adb("shell", "/data/local/tmp/collector", "ps", env={MARKER: "1", **env})
        self.assertEqual(result.status, 0, result)
        self.assertNotIn(MARKER.encode(), result.out)
        self.assertNotIn(os.fsencode(self.tmp), result.out)
        # A sanitized test build of the collector warns that it cannot read its
        # own executable's name under the phone's /proc; that is no phone output.
        err = b"".join(line for line in result.err.splitlines(keepends=True)
                       if not re.match(rb"==\d+==WARNING: reading executable name", line))
        return sorted(json.loads(result.out), key=lambda p: p["pid"]), err

    def test_native_collector_lists_exactly_the_phone(self):
        listing, err = self.ps(NATIVE)
        self.assertEqual(err, b"")
        self.assertEqual([p["pid"] for p in listing], sorted(p["pid"] for p in self.phone))
        by_pid = {p["pid"]: p for p in listing}
        self.assertEqual(by_pid[2]["filename"], "(kthreadd)")
        self.assertIsNone(by_pid[13]["command_line"])
        self.assertEqual(by_pid[701]["filename"], "(main)")
        self.assertEqual(by_pid[1834], {
            "pid": 1834, "uid": 10123, "ppid": 701, "pgroup": 701, "psid": 701,
            "filename": "(g.fenwick.notes)", "priority": 120, "state": "S",
            "user_time": 31, "kernel_time": 8, "path": "/system/bin/app_process64",
            "context": "u:r:untrusted_app:s0:c123,c256,c512,c768",
            "previous_context": "u:r:zygote:s0", "command_line": ["org.fenwick.notes"],
            "env": None, "cwd": ""})
        shell_env = next(p["env"] for p in self.phone if p["pid"] == 7766)
        self.assertEqual((by_pid[7766]["cwd"], by_pid[7766]["env"]),
                         ("/", [f"{k}={v}" for k, v in shell_env.items()]))
        self.assertEqual({pid: (by_pid[pid]["uid"], by_pid[pid]["path"]) for pid in (1, 13, 612, 701)},
                         {1: (0, "/system/bin/init"), 13: (0, ""), 612: (1036, "/system/bin/logd"),
                          701: (0, "/system/bin/app_process64")})

        with self.subTest("without a namespace the profile answers alike"):
            fallback, err = self.ps(NATIVE, TARNWICK_SIM_NAMESPACE="off")
            self.assertEqual(fallback, listing)
            self.assertEqual(err, b"phone simulator: no mount namespace for the phone's /proc "
                                  b"(TARNWICK_SIM_NAMESPACE=off); ps answered from the profile\n")

        with self.subTest("toolbox ps -A shows the same table"):
            lines = self.adb("shell", "ps", "-A").text.splitlines()
            self.assertEqual([int(line.split()[1]) for line in lines[1:]], [p["pid"] for p in listing])

    def test_phone_builds_list_the_phone(self):
        expected = self.ps(NATIVE, TARNWICK_SIM_NAMESPACE="off")[0]
        for name, build, emulator in PHONE_BUILDS:
            with self.subTest(build=name):
                if emulator and not shutil.which(emulator):
                    self.skipTest(f"{emulator} is not installed")
                listing, err = self.ps(build)
                self.assertEqual(err, b"")
                self.assertEqual(listing, expected)


if __name__ == "__main__":
    unittest.main()
