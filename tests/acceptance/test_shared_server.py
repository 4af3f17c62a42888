"""Several acquisitions and the user's own adb work on one adb server, through Debian's real adb.

A lab acquires several phones at once on one workstation, and an investigator may
have phones connected with `adb connect` before a run: a run leaves a server it
did not start running, stops one it started only when no other phone uses it,
and never disconnects another phone. Each test has its own server port, shared
by the phones of that test only.
"""

import os
import shutil
import tempfile
import threading
import unittest

from acquire import ANSWERS, Acquisition, find_real_adb
from test_real_adb import OUTPUTS, listening, present


def attached(phone):
    """The devices the shared server lists, serial -> state."""
    listed = phone.adb("devices").stdout.decode("utf-8", "replace").splitlines()[1:]
    return dict(line.split("\t", 1) for line in listed if "\t" in line)


class SharedServerTest(unittest.TestCase):
    def setUp(self):
        if find_real_adb() is None:
            self.skipTest("the real adb is not installed (scripts/install-deps installs it)")
        self.tmp = tempfile.mkdtemp(prefix="tarnwick-shared-server-")
        self.addCleanup(self.clean_up)
        self.first = Acquisition(os.path.join(self.tmp, "first"), "pixel.json")
        # The second phone is an x86_64 emulator image, so the two runs' artefacts differ.
        self.second = Acquisition(os.path.join(self.tmp, "second"), "emulator-x86_64.json",
                                  server=self.first.phone)
        for acquisition in (self.first, self.second):
            acquisition.phone.start()
        self.modules = self.first.modules()

    def clean_up(self):
        for acquisition in (getattr(self, "second", None), getattr(self, "first", None)):
            if acquisition is not None:
                acquisition.phone.stop()
        outcome = getattr(self, "_outcome", None)
        if outcome is not None and not outcome.success:
            print(f"\ntest folder kept: {self.tmp}")
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def assertFinishedWithEverything(self, acquisition, result):
        self.assertEqual(result.status, 0, result.out + result.err)
        self.assertIn("\nAcquisition completed.\nPress Enter to finish ...", result.out)
        self.assertEqual([line for line in result.out.splitlines() if "ERROR:" in line], [], result.out)
        folder = acquisition.acquisition_folder()
        self.assertIsNotNone(folder, os.listdir(acquisition.work_dir))
        names = ["acquisition.json", "hashes.csv", "command.log"]
        names += [name for module in self.modules for name in OUTPUTS.get(module, [])]
        for name in names:
            with self.subTest(run=acquisition.folder, output=name):
                self.assertTrue(any(present(folder, n) for n in name.split("|")), f"{name} is missing")

    def test_two_acquisitions_at_once_on_one_server_both_finish_with_every_artefact(self):
        # The first run starts the server; the second starts while the first
        # collects, and the first may end before or after it.
        results = {}
        started = threading.Event()

        def run(acquisition, triggers=()):
            results[acquisition.folder] = acquisition.run([], ANSWERS, triggers)

        first = threading.Thread(target=run, args=(self.first, [(r"Started new acquisition",
                                                                 lambda a: started.set())]))
        first.start()
        self.assertTrue(started.wait(300), "the first run did not start")
        second = threading.Thread(target=run, args=(self.second,))
        second.start()
        first.join()
        second.join()
        self.assertFinishedWithEverything(self.first, results[self.first.folder])
        self.assertFinishedWithEverything(self.second, results[self.second.folder])
        # Neither run took the other's phone away: both are still attached to a running server.
        self.assertTrue(listening(self.first.phone.server_port), "the shared server was stopped")
        self.assertEqual(attached(self.first.phone).get(self.first.phone.address), "device")
        self.assertEqual(attached(self.first.phone).get(self.second.phone.address), "device")

    def test_a_phone_connected_before_a_run_is_still_connected_after_it(self):
        self.second.phone.connect()  # the user's own adb work; this starts the server
        result = self.first.run([], ANSWERS)
        self.assertFinishedWithEverything(self.first, result)
        self.assertTrue(listening(self.first.phone.server_port), "the user's server was stopped")
        self.assertEqual(attached(self.second.phone).get(self.second.phone.address), "device")


if __name__ == "__main__":
    unittest.main()
