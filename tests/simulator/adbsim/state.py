"""What the simulated adb server and phones remember between invocations.

The state folder holds state.json (server running, get-state attempts,
network connections, per-command call counts) and phones/<serial>/, a copy of
each phone's root taken the first time the phone is used, with the profile's
process table written into its /proc, so that pushes and removals never
change the profile's own files. One lock file serialises
invocations that share the folder.
"""

import fcntl
import hashlib
import json
import os
import re
import shutil
import tempfile

from . import procfs, staging
from .phonefs import PhoneFS


def default_state_dir(profile_path):
    key = hashlib.sha256(os.path.abspath(profile_path).encode()).hexdigest()[:16]
    return os.path.join(tempfile.gettempdir(), f"tarnwick-sim-{key}")


class State:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        self._lock = open(os.path.join(self.folder, "lock"), "a")
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        self.path = os.path.join(self.folder, "state.json")
        try:
            with open(self.path, encoding="utf-8") as f:
                self.data = json.load(f)
        except (OSError, ValueError):
            self.data = {}
        self.data.setdefault("server_running", False)
        self.data.setdefault("attempts", {})
        self.data.setdefault("connected", [])
        self.data.setdefault("calls", {})

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.data, f, indent=1, sort_keys=True)
        os.replace(tmp, self.path)

    def close(self):
        self.save()
        fcntl.flock(self._lock, fcntl.LOCK_UN)
        self._lock.close()

    def count_call(self, serial, key):
        """Counts calls of one command line on one phone; returns 1 for the first."""
        calls = self.data["calls"].setdefault(serial, {})
        calls[key] = calls.get(key, 0) + 1
        return calls[key]

    def phone_root(self, device):
        """The working copy of the device's root, made on first use."""
        safe = re.sub(r"[^A-Za-z0-9._-]", "_", device.serial)
        if safe != device.serial:
            # Keeps serials that differ only in odd characters apart.
            safe += "-" + hashlib.sha256(device.serial.encode()).hexdigest()[:8]
        target = os.path.join(self.folder, "phones", safe)
        if not os.path.isdir(target):
            source = device.root
            os.makedirs(os.path.dirname(target), exist_ok=True)
            partial = target + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            if os.path.isdir(source):
                shutil.copytree(source, partial, symlinks=True)
            else:
                os.makedirs(partial)
            # Git keeps no empty folders, so the profile names them.
            for folder in device.get("folders", []):
                os.makedirs(os.path.join(partial, folder.strip("/")), exist_ok=True)
            procfs.write_tree(os.path.join(partial, "proc"), device.get("processes", procfs.DEFAULT))
            staging.write_initial(device, PhoneFS(partial))
            stamp = device.get("mtime")
            if stamp is not None:
                # Fixed times make listings of the phone reproducible.
                for folder, dirs, files in os.walk(partial):
                    for name in dirs + files:
                        os.utime(os.path.join(folder, name), (stamp, stamp), follow_symlinks=False)
                os.utime(partial, (stamp, stamp))
            os.replace(partial, target)
        return target
