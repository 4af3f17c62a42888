"""Files a profile places on the phone: at once, or when a command has run N times.

    "extra_files": [
      {"path": "/data/local/tmp/..\\\\..\\\\evil.txt", "content": "planted\\n"},
      {"path": "/sdcard/Download/Intrusion Logging/heron-1.zip", "content_file": "x.zip",
       "after": {"command": "find /sdcard/Download/Intrusion Logging/", "calls": 3}}
    ]

An entry without "after" is part of the phone from the start: it is written
when the working copy is made, so names that git or some host file systems
cannot hold (backslashes, control characters) need no file in the profile's
root. An entry with "after" appears during the Nth run of the simple command
named by "command" (its words after quoting is removed, joined by single
spaces, as in the profile's "commands" table), so that run already sees it:
a download the phone's user starts while the tool polls the folder. The
content is given as "content", "content_b64" or "content_file" (default
empty). Access rules do not apply to these writes; the phone wrote the files.
"""

import os
import posixpath

from .profile import _blob


def _write(device, fs, entry):
    resolved = fs.resolve(entry["path"])
    host = fs.host(resolved)
    os.makedirs(fs.host(posixpath.dirname(resolved)), exist_ok=True)
    with open(host, "wb") as f:
        f.write(_blob(device.dir, entry, "content"))


def write_initial(device, fs):
    """Writes the entries without "after" into a fresh working copy."""
    for entry in device.get("extra_files", []):
        if "after" not in entry:
            _write(device, fs, entry)


def on_command(device, fs, state, key):
    """Counts a run of the simple command `key`; writes the entries due now."""
    due = [e for e in device.get("extra_files", []) if e.get("after", {}).get("command") == key]
    if not due:
        return
    calls = state.count_call(device.serial, "extra_files: " + key)
    for entry in due:
        if calls == int(entry["after"].get("calls", 1)):
            _write(device, fs, entry)
