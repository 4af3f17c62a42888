"""adb pull and adb push between the host and the phone root.

As adb does when its output is not a terminal, only the closing summary is
printed ("<path>: 1 file pulled, 0 skipped. 0.4 MB/s (12 bytes in 0.001s)"),
and errors go to standard output after "adb: error: ". A folder is copied
with everything below it; folders are created as needed.
"""

import os
import posixpath
import stat
import time

from . import endless
from .phonefs import PhoneError


def rate(size, seconds):
    seconds = max(seconds, 0.001)
    return f"{size / seconds / 1048576:.1f} MB/s ({size} bytes in {seconds:.3f}s)"


def summary(name, count, size, started, verb):
    plural = "" if count == 1 else "s"
    prefix = f"{name}: " if name else ""
    if not size:
        return f"{prefix}{count} file{plural} {verb}, 0 skipped.\n"  # adb gives no rate for nothing
    return f"{prefix}{count} file{plural} {verb}, 0 skipped. {rate(size, time.monotonic() - started)}\n"


class SyncError(Exception):
    def __init__(self, message, size=0):
        super().__init__(message)
        self.size = size  # bytes sent before the phone refused them


def pull(adb, fs, remotes, local, device=None):
    started = time.monotonic()
    count = size = 0
    ok = True
    local_is_dir = os.path.isdir(local)
    folder_named = False
    if len(remotes) > 1 and not local_is_dir:
        adb.say(f"adb: error: target '{local}' is not a directory\n")
        return 1
    for remote in remotes:
        try:
            resolved, st = fs.stat(remote)
        except PhoneError as e:
            adb.say(f"adb: error: failed to stat remote object '{remote}': {e.strerror}\n")
            ok = False
            continue
        name = posixpath.basename(resolved.rstrip("/")) or "root"
        target = os.path.join(local, name) if local_is_dir else local
        if not (stat.S_ISDIR(st.st_mode) or stat.S_ISREG(st.st_mode) or stat.S_ISCHR(st.st_mode)
                or stat.S_ISBLK(st.st_mode)):
            # adb pulls files and devices only; a FIFO or socket it skips, and succeeds.
            adb.say(f"adb: warning: skipping special file '{remote}' (mode = 0o{st.st_mode:o})\n")
            continue
        try:
            if stat.S_ISDIR(st.st_mode):
                folder_named = True
                n, s = _pull_tree(fs, remote, resolved, target)
            else:
                n, s = 1, _pull_file(fs, remote, resolved, target, device)
            count += n
            size += s
        except SyncError as e:
            adb.say(f"adb: error: {e}\n")
            ok = False
    if not ok:
        return 1
    if count == 0 and not folder_named:
        return 0
    name = remotes[0] if len(remotes) == 1 else ""
    if folder_named and not name.endswith("/"):
        name += "/"  # adb names a folder with its slash
    adb.say(summary(name, count, size, started, "pulled"))
    return 0


def _pull_file(fs, remote, resolved, target, device=None):
    if fs.denied_read(resolved):
        raise SyncError(f"failed to copy '{remote}' to '{target}': remote open failed: Permission denied")
    found = endless.spec_of(device, fs, resolved) if device is not None else None
    if found is not None:
        # adb makes the local file before the phone sends anything, and the
        # sync protocol knows no end but the file's: this pull never ends.
        with open(target, "wb") as f:
            endless.send(f, (found[0], found[1], None))
    with open(fs.host(resolved), "rb") as f:
        data = f.read()
    try:
        with open(target, "wb") as f:
            f.write(data)
    except OSError as e:
        raise SyncError(f"cannot create file/directory '{target}': {e.strerror}") from None
    return len(data)


def _pull_tree(fs, remote, resolved, target):
    try:
        _, names = fs.listdir(resolved)
    except PhoneError:
        names = []  # the phone lists an unreadable folder as empty
    try:
        os.makedirs(target, exist_ok=True)
    except OSError as e:
        raise SyncError(f"failed to create directory '{target}': {e.strerror}") from None
    count = size = 0
    for name in names:
        child_remote = posixpath.join(remote, name)
        child = posixpath.join(resolved, name)
        try:
            child_resolved, st = fs.stat(child)
        except PhoneError:
            continue  # a dangling link: adb skips it
        if stat.S_ISDIR(st.st_mode):
            n, s = _pull_tree(fs, child_remote, child_resolved, os.path.join(target, name))
        elif stat.S_ISREG(st.st_mode):
            n, s = 1, _pull_file(fs, child_remote, child_resolved, os.path.join(target, name))
        else:
            continue
        count += n
        size += s
    return count, size


def push(adb, fs, locals_, remote):
    started = time.monotonic()
    count = size = 0
    for local in locals_:
        try:
            st = os.stat(local)
        except OSError as e:
            adb.say(f"adb: error: cannot stat '{local}': {e.strerror}\n")
            return 1
        try:
            if stat.S_ISDIR(st.st_mode):
                n, s = _push_tree(fs, local, remote)
            else:
                n, s = 1, _push_file(fs, local, remote, stat.S_IMODE(st.st_mode))
        except SyncError as e:
            # adb still sums up what it did copy.
            adb.say(f"adb: error: {e}\n")
            adb.say(summary(locals_[0] if len(locals_) == 1 else "", count, size + e.size, started, "pushed"))
            return 1
        count += n
        size += s
    name = locals_[0] if len(locals_) == 1 else ""
    adb.say(summary(name, count, size, started, "pushed"))
    return 0


def _push_file(fs, local, remote, mode):
    target = remote
    try:
        resolved, st = fs.stat(remote)
        if stat.S_ISDIR(st.st_mode):
            target = posixpath.join(remote, os.path.basename(local))
    except PhoneError:
        if remote.endswith("/"):
            target = posixpath.join(remote, os.path.basename(local))
    with open(local, "rb") as f:
        data = f.read()
    try:
        fs.makedirs(posixpath.dirname(fs.resolve(target)) or "/")
        fs.write(target, data, mode=mode)
        fs.chmod(target, mode)
    except PhoneError as e:
        raise SyncError(f"failed to copy '{local}' to '{target}': remote couldn't create file: {e.strerror}",
                        len(data)) from None
    return len(data)


def _push_tree(fs, local, remote):
    try:
        _, st = fs.stat(remote)
        if stat.S_ISDIR(st.st_mode):
            remote = posixpath.join(remote, os.path.basename(local.rstrip("/")))
    except PhoneError:
        pass
    count = size = 0
    for folder, dirs, files in os.walk(local):
        dirs.sort()
        relative = os.path.relpath(folder, local)
        base = remote if relative == "." else posixpath.join(remote, relative.replace(os.sep, "/"))
        try:
            fs.makedirs(base)
        except PhoneError as e:
            raise SyncError(f"failed to create directory '{base}': {e.strerror}") from None
        for name in sorted(files):
            path = os.path.join(folder, name)
            count += 1
            size += _push_file(fs, path, posixpath.join(base, name), stat.S_IMODE(os.stat(path).st_mode))
    return count, size
