"""Files that appear on the phone while a tool works: a download the phone's
user starts while the tool polls a folder.

A `make_files` entry with "after" is not written when the working copy is
made; it appears during the Nth run of the simple command named by
"command" (its words after quoting is removed, joined by single spaces, as
in the profile's "commands" table), so that run already sees it:

    {"path": "/sdcard/Download/Intrusion Logging/heron-1.zip", "content": "...",
     "after": {"command": "find /sdcard/Download/Intrusion Logging/", "calls": 3}}
"""

from . import state as state_module


def on_command(device, fs, state, key):
    """Counts a run of the simple command `key`; writes the entries due now."""
    due = [e for e in device.get("make_files", []) if e.get("after", {}).get("command") == key]
    if not due:
        return
    calls = state.count_call(device.serial, "make_files after: " + key)
    for entry in due:
        if calls == int(entry["after"].get("calls", 1)):
            state_module.write_file(fs.root, entry)
