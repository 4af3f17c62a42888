"""A phone lost during the long waits, through Debian's real adb: every wait ends.

The real adb waits for a phone that has left (a bugreport waits "for device"
without end); the run notices and fails that step with the lost-phone reason,
finishes what it collected, and exits 3. The phone leaves either when the
profile's `unplugged_after` line has been answered or when the test ends the
phone's process mid-step.
"""

import os
import re
import unittest

from acquire import ANSWERS, Acquisition
from test_real_adb import RealAdbCase, listening


class LostPhoneTest(RealAdbCase):
    def lost_run(self, profile, args=(), trigger=None, answers=ANSWERS, streaming=False):
        folder = os.path.join(self.tmp, re.sub(r"\W", "-", self.id().rsplit(".", 1)[-1]))
        folder += "-streaming" if streaming else ""
        os.makedirs(folder)
        acquisition = Acquisition(folder, profile)
        acquisition.phone.start()
        self.addCleanup(acquisition.phone.stop)
        if streaming:
            acquisition.write_key()
        triggers = [(trigger, lambda a: a.phone.unplug())] if trigger else []
        # A wait that never ended would run into this timeout.
        result = acquisition.run(list(args), answers, triggers, timeout=300)
        self.assertEqual(result.status, 3, result.out + result.err)
        self.assertIn("\nAcquisition completed.\n", result.out)
        self.assertFalse(listening(acquisition.phone.server_port), "the adb server is still running")
        return result

    def assertLost(self, result, module):
        # The run's own watch names the loss; adb, when it noticed first, says it in its words
        # ("error: closed" when the transport went while the command was being opened).
        self.assertRegex(result.out, rf"\nERROR: failed to run module {module}: [^\n]*"
                                     r"(the phone was lost: |error: device offline|error: device '[^']*' not found"
                                     r"|error: closed)")
        self.assertRegex(result.out, rf"\nModule {module}: FAILED")

    def test_a_phone_lost_while_it_writes_its_bugreport(self):
        # The phone needs a minute for the report: it is gone long before.
        for streaming in (False, True):
            with self.subTest(streaming=streaming):
                result = self.lost_run("slow-bugreport.json", ["-m", "bugreport"],
                                       r"Generating a bugreport for the device", streaming=streaming)
                self.assertLost(result, "bugreport")

    def test_a_phone_lost_while_the_run_waits_for_the_backups_confirmation(self):
        result = self.lost_run("slow-user.json", ["-m", "backup"], r"Please check the device to authorize")
        self.assertRegex(result.out, r"\nModule backup: FAILED")

    def test_the_intrusion_log_wait_ends_when_the_phone_leaves(self):
        result = self.lost_run("aapm-unplugged.json", ["-m", "intrusion_logs"],
                               answers=dict(ANSWERS, **{"Intrusion Logs": "Yes"}))
        self.assertIn("\nStopped waiting for intrusion logs: the phone was lost: ", result.out)
        self.assertLost(result, "intrusion_logs")

    def test_a_phone_unplugged_after_a_command_fails_every_later_module(self):
        result = self.lost_run("unplugged.json")
        self.assertRegex(result.out, r"\nModule getprop: OK")
        for module in ("files", "root_binaries", "mounts"):
            self.assertLost(result, module)


if __name__ == "__main__":
    unittest.main()
