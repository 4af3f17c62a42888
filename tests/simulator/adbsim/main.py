"""The adb front end: global options, the server, device selection, commands.

Streams, texts and exit statuses follow Debian's adb 1.0.41: server notices
and most errors on standard error, `connect` answers on standard output with
status 0 even when it fails, `exec-out` fails with status 255, and the sync
commands (pull, push) print their errors on standard output.
"""

import json
import os
import sys
import time

from . import endless, streams, sync
from .android import backup_bytes, bugreport_zip
from .phonefs import PhoneFS
from .profile import Profile, ProfileError
from .shell import Shell
from .state import State, default_state_dir

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PROFILE = os.path.join(os.path.dirname(HERE), "profiles", "pixel.json")
DAEMON_START = b"* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
UNAUTHORIZED = ("device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
                "Try 'adb kill-server' if that seems wrong.\n"
                "Otherwise check for a confirmation dialog on your device.")
SERVER_COMMANDS = ("devices", "get-state", "shell", "exec-out", "pull", "push", "backup",
                   "bugreport", "connect", "disconnect", "start-server", "get-serialno", "features")
# What a phone of Android 7 or later offers; a profile's "features" replaces it.
DEFAULT_FEATURES = ["shell_v2", "cmd", "stat_v2", "ls_v2", "fixed_push_mkdir"]


def escape_arg(word):
    """adb's quoting of one exec-out word for the phone's shell."""
    return "'" + word.replace("'", "'\\''") + "'"


class Usage(Exception):
    pass


class Adb:
    def __init__(self, argv):
        self.argv = argv
        self.out = sys.stdout.buffer
        self.err = sys.stderr.buffer
        self.serial = None

    # -- plumbing ---------------------------------------------------------

    def say(self, text, stream=None):
        (stream or self.out).write(text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text)

    def run(self):
        args = list(self.argv)
        while args and args[0].startswith("-"):
            option = args.pop(0)
            if option in ("-s", "-t", "-H", "-P", "-L"):
                if not args:
                    self.say(f"adb: {option} requires an argument\n", self.err)
                    return 1
                value = args.pop(0)
                if option == "-s":
                    self.serial = value
            elif option in ("-d", "-e", "-a"):
                continue
            else:
                self.say(f"adb: unknown option {option}\n", self.err)
                return 1
        if not args:
            self.say(self.version_text())
            return 1
        command, args = args[0], args[1:]
        if self.serial is None and os.environ.get("ANDROID_SERIAL"):
            self.serial = os.environ["ANDROID_SERIAL"]
        profile_path = os.environ.get("TARNWICK_SIM_PROFILE") or DEFAULT_PROFILE
        try:
            self.profile = Profile(profile_path)
        except ProfileError as e:
            self.say(f"phone simulator: {e}\n", self.err)
            return 1
        self.state = State(os.environ.get("TARNWICK_SIM_STATE") or default_state_dir(profile_path))
        try:
            return self.dispatch(command, args)
        finally:
            self.state.close()

    def dispatch(self, command, args):
        if command == "version":
            self.say(self.version_text())
            return 0
        if command == "kill-server":
            running = self.state.data["server_running"]
            self.state.data["server_running"] = False
            override = self.override(command)
            if override is not None:
                return override
            if not running:
                self.say("cannot connect to daemon at tcp:5037: Connection refused\n", self.err)
            return 0
        if command in SERVER_COMMANDS and not self.state.data["server_running"]:
            # Older adb releases printed these notices on standard output.
            on_stdout = self.profile.data.get("daemon_notices") == "stdout"
            self.say(DAEMON_START, self.out if on_stdout else self.err)
            self.state.data["server_running"] = True
        override = self.override(command)
        if override is not None:
            return override
        handler = {
            "devices": self.devices, "get-state": self.get_state, "connect": self.connect,
            "disconnect": self.disconnect, "shell": self.shell, "exec-out": self.exec_out,
            "pull": self.pull, "push": self.push, "backup": self.backup,
            "bugreport": self.bugreport, "start-server": lambda a: 0,
            "get-serialno": self.get_serialno, "features": self.features,
        }.get(command)
        if handler is None:
            self.say(f"adb: unknown command {command}\n", self.err)
            return 1
        return handler(args)

    def override(self, command):
        """A profile's replacement for one adb sub-command, if any."""
        answer = self.profile.adb.get(command)
        if answer is None:
            return None
        if isinstance(answer, dict) and "responses" in answer:
            calls = self.state.count_call("adb", command)
            answer = answer["responses"][min(calls, len(answer["responses"])) - 1]
            if answer is None:
                return None
        response = self.profile.response(answer)
        self.say(response.stdout)
        self.say(response.stderr, self.err)
        return response.exit

    def version_text(self):
        return ("Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\n"
                f"Installed as {os.path.abspath(sys.argv[0])}\n")

    # -- devices ----------------------------------------------------------

    def attached(self):
        gone = self.state.data.get("unplugged", [])
        devices = [d for d in self.profile.devices if d.serial not in gone]
        for address in self.state.data["connected"]:
            config = self.profile.network.get(address, {})
            devices.append(self.profile.network_device(address, config))
        return devices

    def effective_state(self, device):
        if device.state != "device" and device.authorized_after > 0:
            if self.state.data["attempts"].get(device.serial, 0) >= device.authorized_after:
                return "device"
        return device.state

    def select(self):
        """The addressed device, or (None, reason) in real adb's words."""
        devices = self.attached()
        if self.serial is not None:
            chosen = [d for d in devices if d.serial == self.serial]
            if not chosen:
                return None, f"device '{self.serial}' not found"
            device = chosen[0]
        elif not devices:
            return None, "no devices/emulators found"
        elif len(devices) > 1:
            return None, "more than one device/emulator"
        else:
            device = devices[0]
        state = self.effective_state(device)
        if state == "unauthorized":
            return device, UNAUTHORIZED
        if state == "offline":
            return device, "device offline"
        return device, None

    def devices(self, args):
        long_form = "-l" in args
        self.say("List of devices attached\n")
        for index, device in enumerate(self.attached(), 1):
            state = self.effective_state(device)
            if long_form:
                props = device.properties
                extra = (f" usb:1-{index} product:{props.get('ro.product.name', 'generic')}"
                         f" model:{props.get('ro.product.model', 'generic').replace(' ', '_')}"
                         f" device:{props.get('ro.product.device', 'generic')}"
                         if state == "device" else f" usb:1-{index}")
                self.say(f"{device.serial:<22} {state}{extra} transport_id:{index}\n")
            else:
                self.say(f"{device.serial}\t{state}\n")
        self.say("\n")
        return 0

    def get_state(self, args):
        device, reason = self.select()
        if reason:
            if device is not None:
                attempts = self.state.data["attempts"]
                attempts[device.serial] = attempts.get(device.serial, 0) + 1
            self.say(f"error: {reason}\n", self.err)
            return 1
        self.say(self.effective_state(device) + "\n")
        return 0

    def get_serialno(self, args):
        device, reason = self.select()
        if reason:
            self.say(f"error: {reason}\n", self.err)
            return 1
        self.say(device.serial + "\n")
        return 0

    def connect(self, args):
        if len(args) != 1:
            self.say("adb: usage: adb connect HOST[:PORT]\n", self.err)
            return 1
        address = args[0]
        host, _, port = address.rpartition(":") if ":" in address else (address, "", "5555")
        if not port.isdigit() or not 0 < int(port) < 65536:
            self.say(f"bad port number '{port}' in '{address}'\n")
            return 0
        address = f"{host}:{port}"
        if address in self.state.data["connected"]:
            self.say(f"already connected to {address}\n")
            return 0
        config = self.profile.network.get(address)
        if config is None or config.get("result", "connected") != "connected":
            reason = (config or {}).get("reason", "Connection refused")
            self.say(f"failed to connect to '{address}': {reason}\n")
            return int((config or {}).get("exit", 0))
        self.state.data["connected"].append(address)
        self.say(f"connected to {address}\n")
        return 0

    def disconnect(self, args):
        if not args:
            self.state.data["connected"] = []
            self.say("disconnected everything\n")
            return 0
        address = args[0] if ":" in args[0] else args[0] + ":5555"
        if address not in self.state.data["connected"]:
            self.say(f"error: no such device '{address}'\n", self.err)
            return 1
        self.state.data["connected"].remove(address)
        self.say(f"disconnected {address}\n")
        return 0

    # -- phone commands ---------------------------------------------------

    def phone(self, device):
        return PhoneFS.of_device(self.state.phone_root(device), device)

    def device_features(self, device):
        return list(device.get("features", DEFAULT_FEATURES))

    def features(self, args):
        device, reason = self.select()
        if reason:
            self.say(f"error: {reason}\n", self.err)
            return 1
        for feature in self.device_features(device):
            self.say(feature + "\n")
        return 0

    def run_phone_line(self, device, line, separate):
        """Runs a phone command line as adb delivers it: with `separate` the
        phone's stderr and status come back apart (the shell protocol), else
        stderr shares the stream and adb exits 0."""
        try:
            return self.answer_phone_line(device, line, separate)
        finally:
            # The cable is pulled once the phone has answered this line (the
            # profile's unplugged_after_count-th time, default the first).
            if device.get("unplugged_after") == line.strip():
                counts = self.state.data.setdefault("unplug_counts", {})
                counts[device.serial] = counts.get(device.serial, 0) + 1
                if counts[device.serial] >= int(device.get("unplugged_after_count", 1)):
                    self.state.data.setdefault("unplugged", []).append(device.serial)

    def answer_phone_line(self, device, line, separate):
        found = endless.lookup(device, self.phone(device), line)
        if found is not None:
            status = endless.send(self.out, found)
            return status if separate else 0
        spec = streams.lookup(device, line)
        if spec is not None:
            status = streams.write(self.out, spec, self.err)
            return status if separate or status != 0 else 0
        shell = Shell(device, self.phone(device), self.state)
        if not separate:
            shell.stderr = shell.stdout
        stdout, stderr, status = shell.run_line(line)
        self.say(stdout)
        if separate:
            self.say(stderr, self.err)
            return status
        return 0

    def shell(self, args):
        while args and args[0] in ("-T", "-t", "-tt", "-x", "-n"):
            args = args[1:]
        device, reason = self.select()
        if reason:
            self.say(f"error: {reason}\n", self.err)
            return 1
        if not args:
            self.say("phone simulator: an interactive shell is not simulated\n", self.err)
            return 1
        # adb joins the words with spaces and hands the line over unescaped.
        # Only the shell protocol brings back stderr and the exit status.
        protocol = "shell_v2" in self.device_features(device)
        return self.run_phone_line(device, " ".join(args), protocol)

    def exec_out(self, args):
        device, reason = self.select()
        if reason:
            self.say(f"error: {reason}\n", self.err)
            return 255
        if not args:
            self.say("phone simulator: an interactive shell is not simulated\n", self.err)
            return 1
        # adb quotes every word after the first itself; exec-out never uses
        # the shell protocol, so the phone's stderr shares the stream and the
        # status is lost ("exec_out": "separate" keeps them apart).
        line = " ".join([args[0]] + [escape_arg(a) for a in args[1:]])
        return self.run_phone_line(device, line, device.get("exec_out") == "separate")

    def sync_device(self):
        device, reason = self.select()
        if reason:
            self.say(f"adb: error: failed to get feature set: {reason}\n")
            return None
        return device

    def pull(self, args):
        args = [a for a in args if a != "-a"]
        if len(args) < 1:
            self.say("adb: usage: adb pull [-a] REMOTE... [LOCAL]\n", self.err)
            return 1
        device = self.sync_device()
        if device is None:
            return 1
        remotes, local = (args[:-1], args[-1]) if len(args) > 1 else (args, ".")
        return sync.pull(self, self.phone(device), remotes, local, device)

    def push(self, args):
        args = [a for a in args if a not in ("--sync", "-n")]
        if len(args) < 2:
            self.say("adb: usage: adb push [--sync] LOCAL... REMOTE\n", self.err)
            return 1
        device = self.sync_device()
        if device is None:
            return 1
        return sync.push(self, self.phone(device), args[:-1], args[-1])

    def backup(self, args):
        self.say("WARNING: adb backup is deprecated and may be removed in a future release\n")
        device, reason = self.select()
        if reason:
            self.say(f"adb: unable to connect for backup: {reason}\n", self.err)
            return 1
        target = "backup.ab"
        if "-f" in args and args.index("-f") + 1 < len(args):
            target = args[args.index("-f") + 1]
        shell = Shell(device, self.phone(device), self.state)
        config = device.get("backup", {})
        self.say("Now unlock your device and confirm the backup operation...\n")
        if "size" in config:
            with open(target, "wb") as f:
                return streams.write(f, config, self.err)
        with open(target, "wb") as f:
            if not config.get("refused"):
                f.write(backup_bytes(shell))
        if config.get("exit"):
            response = device.response({k: v for k, v in config.items()
                                         if k.startswith("stderr") or k == "exit"})
            self.say(response.stderr, self.err)
            return response.exit
        return 0

    def bugreport(self, args):
        device, reason = self.select()
        if reason:
            self.say(f"error: {reason}\n", self.err)
            return 1
        target = args[0] if args else "bugreport.zip"
        shell = Shell(device, self.phone(device), self.state)
        config = device.get("bugreport", {})
        if "fail" in config:
            self.say(f"adb: device failed to take a zipped bugreport: {config['fail']}\n", self.err)
            return 1
        if config.get("delay"):
            time.sleep(float(config["delay"]))
        name, data = bugreport_zip(shell)
        if "size" in config:
            # A generated report of the profile's size, written as it is made.
            with open(target, "wb") as f:
                status = streams.write(f, {"size": config["size"]}, self.err)
            self.say(f"/bugreports/{name}.zip: 1 file pulled, 0 skipped. "
                     f"{sync.rate(int(config['size']), 0.05)}\n")
            return status
        if os.path.isdir(target):
            target = os.path.join(target, name + ".zip")
        try:
            with open(target, "wb") as f:
                f.write(data)
        except OSError:
            self.say(f"Bug report finished but could not be copied to '{target}'.\n", self.err)
            return 1
        self.say(f"/bugreports/{name}.zip: 1 file pulled, 0 skipped. "
                 f"{sync.rate(len(data), 0.05)}\n")
        return 0


def record(argv):
    """Appends one JSON line per invocation to TARNWICK_SIM_LOG, failures too."""
    path = os.environ.get("TARNWICK_SIM_LOG")
    if not path:
        return
    line = json.dumps({"argv": [a.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
                                for a in argv], "cwd": os.getcwd()}) + "\n"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def main():
    argv = sys.argv[1:]
    record(argv)
    status = Adb(argv).run()
    sys.stdout.flush()
    sys.stderr.flush()
    return status
