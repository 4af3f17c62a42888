"""What the simulated adb server and phones remember between invocations.

The state folder holds state.json (server running, get-state attempts,
network connections, per-command call counts) and phones/<serial>/, a copy of
each phone's root taken the first time the phone is used, with the profile's
process table written into its /proc, so that pushes and removals never
change the profile's own files. One lock file serialises
invocations that share the folder.
"""

import base64
import fcntl
import hashlib
import json
import os
import re
import shutil
import tempfile

from . import endless, procfs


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
            make_files(partial, device.get("make_files", []))
            endless.make_fifos(partial, device.get("fifos", []))
            generate_tree(partial, device.get("generated_tree"))
            stamp = device.get("mtime")
            if stamp is not None:
                # Fixed times make listings of the phone reproducible.
                for folder, dirs, files in os.walk(partial):
                    for name in dirs + files:
                        os.utime(os.path.join(folder, name), (stamp, stamp), follow_symlinks=False)
                os.utime(partial, (stamp, stamp))
            os.replace(partial, target)
        return target


def _host_path(root, phone_path):
    """Host path of a phone path given as text or as bytes."""
    if isinstance(phone_path, str):
        phone_path = phone_path.encode("utf-8", "surrogateescape")
    return os.path.join(os.fsencode(root), phone_path.strip(b"/"))


def make_files(root, entries):
    """Files whose names git cannot keep well: line feeds, invalid UTF-8.

    Each entry is {"path": text} or {"path_b64": base64 of the phone path's
    bytes}, with an optional "content" text. An entry with "after" is not
    there yet: it appears later (staging.py).
    """
    for entry in entries:
        if "after" not in entry:
            write_file(root, entry)


def write_file(root, entry):
    """Writes one make_files entry into the working copy at `root`."""
    path = entry["path"] if "path" in entry else base64.b64decode(entry["path_b64"])
    host = _host_path(root, path)
    os.makedirs(os.path.dirname(host), exist_ok=True)
    with open(host, "wb") as f:
        f.write(entry.get("content", "").encode("utf-8"))


def generate_tree(root, spec):
    """A large tree made at first use instead of kept in the repository.

    spec: {"path": phone folder, "files": count, "per_folder": files per
    folder (default 1000)}. Files are empty; names are numbered.
    """
    if not spec:
        return
    count = int(spec["files"])
    per_folder = int(spec.get("per_folder", 1000))
    base = _host_path(root, spec["path"])
    for i in range(count):
        folder = os.path.join(base, b"d%05d" % (i // per_folder))
        if i % per_folder == 0:
            os.makedirs(folder, exist_ok=True)
        open(os.path.join(folder, b"IMG_%08d.jpg" % i), "wb").close()
