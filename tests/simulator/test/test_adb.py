"""adb itself: the server, device listing and selection, connect, recording."""

import unittest

from simtest import SimTest

START = b"* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
UNAUTHORIZED = (b"error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
                b"Try 'adb kill-server' if that seems wrong.\n"
                b"Otherwise check for a confirmation dialog on your device.\n")


class ServerTest(SimTest):
    def test_devices_starts_the_server_once_and_lists_tab_separated(self):
        first = self.adb("devices")
        self.assertEqual((first.status, first.out, first.err),
                         (0, b"List of devices attached\n3C291FDJH009TX\tdevice\n\n", START))
        second = self.adb("devices")
        self.assertEqual((second.out, second.err), (first.out, b""))

    def test_kill_server_when_running_and_when_not(self):
        self.started()
        running = self.adb("kill-server")
        self.assertEqual((running.status, running.out, running.err), (0, b"", b""))
        stopped = self.adb("kill-server")
        self.assertEqual((stopped.status, stopped.out, stopped.err),
                         (0, b"", b"cannot connect to daemon at tcp:5037: Connection refused\n"))
        self.assertEqual(self.adb("get-state").err, START)

    def test_notices_on_stdout_as_older_adb_printed_them(self):
        self.write_profile({"devices": [{"serial": "S1"}], "daemon_notices": "stdout"})
        result = self.adb("devices")
        self.assertEqual((result.out, result.err), (START + b"List of devices attached\nS1\tdevice\n\n", b""))

    def test_unknown_command_and_missing_serial_value(self):
        self.assertEqual((self.adb("frobnicate").status, self.adb("frobnicate").err),
                         (1, b"adb: unknown command frobnicate\n"))
        self.assertEqual((self.adb("-s").status, self.adb("-s").err), (1, b"adb: -s requires an argument\n"))

    def test_every_invocation_is_recorded_also_failed_ones(self):
        self.adb("-s", "odd serial's", "get-state")
        self.adb("shell", "[", "-f", "'/x'", "] || echo 1")
        self.assertEqual(self.invocations(), [
            {"argv": ["-s", "odd serial's", "get-state"], "cwd": self.tmp},
            {"argv": ["shell", "[", "-f", "'/x'", "] || echo 1"], "cwd": self.tmp},
        ])


class SelectionTest(SimTest):
    profile_name = "two-devices.json"

    def test_errors_of_device_selection(self):
        self.started()
        rows = [
            # name, argv, status, stdout, stderr
            ("several, get-state", ["get-state"], 1, b"", b"error: more than one device/emulator\n"),
            ("several, shell", ["shell", "id"], 1, b"", b"error: more than one device/emulator\n"),
            ("several, exec-out", ["exec-out", "id"], 255, b"", b"error: more than one device/emulator\n"),
            ("several, pull", ["pull", "/x", "y"], 1,
             b"adb: error: failed to get feature set: more than one device/emulator\n", b""),
            ("unknown serial", ["-s", "nosuch", "get-state"], 1, b"", b"error: device 'nosuch' not found\n"),
            ("serial is case-sensitive", ["-s", "r58m12abcde", "get-state"], 1, b"",
             b"error: device 'r58m12abcde' not found\n"),
            ("unknown serial, exec-out", ["-s", "nosuch", "exec-out", "cat", "/x"], 255, b"",
             b"error: device 'nosuch' not found\n"),
            ("unknown serial, push", ["-s", "nosuch", "push", "/etc/hostname", "/sdcard/"], 1,
             b"adb: error: failed to get feature set: device 'nosuch' not found\n", b""),
            ("selected", ["-s", "R58M12ABCDE", "get-state"], 0, b"device\n", b""),
            ("selected, shell", ["-s", "R58M12ABCDE", "shell", "getprop", "ro.product.cpu.abi"], 0,
             b"armeabi-v7a\n", b""),
        ]
        for name, argv, status, out, err in rows:
            with self.subTest(name):
                result = self.adb(*argv)
                self.assertEqual((result.status, result.out, result.err), (status, out, err))

    def test_android_serial_selects_like_dash_s(self):
        self.started()
        result = self.adb("get-state", env={"ANDROID_SERIAL": "R58M12ABCDE"})
        self.assertEqual((result.status, result.out), (0, b"device\n"))


class AuthorizationTest(SimTest):
    profile_name = "unauthorized-then-authorized.json"

    def test_authorized_after_two_refused_get_states(self):
        self.started()
        for attempt in (1, 2):
            with self.subTest(attempt=attempt):
                listed = self.adb("devices")
                self.assertEqual(listed.out, b"List of devices attached\n3C291FDJH009TX\tunauthorized\n\n")
                refused = self.adb("get-state")
                self.assertEqual((refused.status, refused.out, refused.err), (1, b"", UNAUTHORIZED))
        self.assertEqual(self.adb("devices").out, b"List of devices attached\n3C291FDJH009TX\tdevice\n\n")
        self.assertEqual(self.adb("get-state").out, b"device\n")
        self.assertEqual(self.shell("echo ok").out, b"ok\n")

    def test_shell_is_refused_while_unauthorized_and_does_not_count(self):
        self.started()
        for _ in range(3):
            self.assertEqual(self.shell("id").err, UNAUTHORIZED)
        self.assertEqual(self.adb("get-state").status, 1)


class StatesTest(SimTest):
    def test_offline_and_no_device(self):
        rows = [("offline.json", b"error: device offline\n"),
                ("no-devices.json", b"error: no devices/emulators found\n")]
        for name, err in rows:
            with self.subTest(name):
                self.profile = self.profile.replace("pixel.json", name)
                self.state = self.state + "x"
                self.started()
                result = self.adb("get-state")
                self.assertEqual((result.status, result.err), (1, err))
                self.profile = self.profile.replace(name, "pixel.json")

    def test_broken_adb(self):
        self.profile = self.profile.replace("pixel.json", "adb-broken.json")
        result = self.adb("devices")
        self.assertEqual((result.status, result.out), (1, b""))
        self.assertTrue(result.err.endswith(b"* failed to start daemon\nadb: cannot connect to daemon\n"))


class ConnectTest(SimTest):
    profile_name = "no-devices.json"

    def test_connect_outcomes(self):
        self.started()
        rows = [
            ("refused", ["connect", "127.0.0.1:1"], 0, b"failed to connect to '127.0.0.1:1': Connection refused\n"),
            ("bad port", ["connect", "127.0.0.1:x"], 0, b"bad port number 'x' in '127.0.0.1:x'\n"),
            ("default port", ["connect", "127.0.0.1"], 0, b"connected to 127.0.0.1:5555\n"),
            ("already", ["connect", "127.0.0.1:5555"], 0, b"already connected to 127.0.0.1:5555\n"),
        ]
        for name, argv, status, out in rows:
            with self.subTest(name):
                result = self.adb(*argv)
                self.assertEqual((result.status, result.out, result.err), (status, out, b""))
        usage = self.adb("connect")
        self.assertEqual((usage.status, usage.err), (1, b"adb: usage: adb connect HOST[:PORT]\n"))
        self.assertEqual(self.adb("devices").out, b"List of devices attached\n127.0.0.1:5555\tdevice\n\n")
        self.assertEqual(self.adb("-s", "127.0.0.1:5555", "shell", "getprop", "ro.product.cpu.abi").out,
                         b"arm64-v8a\n")


if __name__ == "__main__":
    unittest.main()
