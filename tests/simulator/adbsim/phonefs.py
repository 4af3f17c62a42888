"""The phone's file system: phone paths mapped into one host folder.

Every phone path is resolved component by component inside the root, and
symbolic links are read and re-interpreted relative to the root, so no phone
path (absolute link targets and ".." included) ever names a host file outside
it. Access rules that a root-run host cannot express with file modes (paths
the shell user may not read, read-only partitions) come from the profile.
"""

import errno
import fnmatch
import os
import posixpath
import stat

MAX_LINKS = 40


class PhoneError(OSError):
    """An errno plus the phone path it concerns; str() is the phone's text."""

    def __init__(self, code, phone_path):
        super().__init__(code, os.strerror(code), phone_path)
        self.code = code
        self.phone_path = phone_path


def normalize(path, cwd="/"):
    """Lexically cleans a phone path; relative paths are taken from cwd."""
    if not path.startswith("/"):
        path = posixpath.join(cwd, path)
    parts = []
    for part in path.split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if parts:
                parts.pop()
            continue
        parts.append(part)
    return "/" + "/".join(parts)


class PhoneFS:
    """A phone root folder with the profile's access rules."""

    def __init__(self, root, denied=(), read_only=(), writable=None, owners=None):
        self.root = os.path.realpath(root)
        self.denied = [normalize(p) for p in denied]
        self.read_only = [normalize(p) for p in read_only]
        self.writable = None if writable is None else [normalize(p) for p in writable]
        self.owners = owners or {}

    @classmethod
    def of_device(cls, root, device):
        """The working copy `root` of a profile device, with the device's access rules."""
        access = device.get("access", {})
        return cls(root, denied=access.get("denied", []), read_only=access.get("read_only", []),
                   writable=access.get("writable"), owners=access.get("owners"))

    # -- resolution -------------------------------------------------------

    def host(self, phone_path):
        """Host path of a resolved phone path (one without links)."""
        return self.root if phone_path == "/" else self.root + phone_path

    def resolve(self, path, follow_last=True, cwd="/"):
        """Follows links inside the root; returns the link-free phone path.

        A missing component is not an error: the rest is appended unchanged,
        so callers can create it. Loops give ELOOP.
        """
        pending = [p for p in normalize(path, cwd).split("/") if p]
        done = []
        links = 0
        while pending:
            part = pending.pop(0)
            if part == "..":
                if done:
                    done.pop()
                continue
            if part == ".":
                continue
            candidate = "/" + "/".join(done + [part])
            host = self.host(candidate)
            if (pending or follow_last) and os.path.islink(host):
                links += 1
                if links > MAX_LINKS:
                    raise PhoneError(errno.ELOOP, path)
                target = os.readlink(host)
                if target.startswith("/"):
                    done = []
                pending = [p for p in target.split("/") if p] + pending
                continue
            done.append(part)
        return "/" + "/".join(done)

    # -- access rules -----------------------------------------------------

    @staticmethod
    def _under(path, prefixes):
        for prefix in prefixes:
            if prefix == "/" or path == prefix or path.startswith(prefix.rstrip("/") + "/"):
                return True
            if any(c in prefix for c in "*?[") and fnmatch.fnmatchcase(path, prefix):
                return True
        return False

    def denied_read(self, resolved):
        """True when the shell user may not read the file or list the folder."""
        return self._under(resolved, self.denied)

    def denied_stat(self, resolved):
        """True when the path lies below a denied folder (search refused)."""
        parent = posixpath.dirname(resolved)
        return resolved != "/" and self._under(parent, self.denied) and parent != "/"

    def may_write(self, resolved):
        """Writable folders, when listed, are the only ones; else all but read-only.

        /bugreports belongs to the shell user on every phone.
        """
        if self._under(resolved, ["/bugreports"]):
            return True
        if self.writable is not None:
            return self._under(resolved, self.writable)
        return not self._under(resolved, self.read_only)

    def _refusal(self, resolved):
        return errno.EROFS if self._under(resolved, self.read_only) else errno.EACCES

    def owner(self, resolved):
        """(user, group) names for find -printf; longest matching prefix wins."""
        best = ("root", "root")
        best_len = -1
        for prefix, names in self.owners.items():
            p = normalize(prefix)
            if self._under(resolved, [p]) and len(p) > best_len:
                best, best_len = (names[0], names[1]), len(p)
        return best

    # -- operations -------------------------------------------------------

    def lstat(self, path, cwd="/"):
        resolved = self.resolve(path, follow_last=False, cwd=cwd)
        if self.denied_stat(resolved):
            raise PhoneError(errno.EACCES, path)
        try:
            return resolved, os.lstat(self.host(resolved))
        except OSError as e:
            raise PhoneError(e.errno, path) from None

    def stat(self, path, cwd="/"):
        resolved = self.resolve(path, cwd=cwd)
        if self.denied_stat(resolved):
            raise PhoneError(errno.EACCES, path)
        try:
            st = os.lstat(self.host(resolved))
        except OSError as e:
            raise PhoneError(e.errno, path) from None
        if stat.S_ISLNK(st.st_mode):
            # A link that escapes nothing but points nowhere inside the root.
            raise PhoneError(errno.ENOENT, path)
        return resolved, st

    def read(self, path, cwd="/"):
        resolved, st = self.stat(path, cwd)
        if stat.S_ISDIR(st.st_mode):
            raise PhoneError(errno.EISDIR, path)
        if self.denied_read(resolved):
            raise PhoneError(errno.EACCES, path)
        with open(self.host(resolved), "rb") as f:
            return f.read()

    def listdir(self, path, cwd="/"):
        resolved, st = self.stat(path, cwd)
        if not stat.S_ISDIR(st.st_mode):
            raise PhoneError(errno.ENOTDIR, path)
        if self.denied_read(resolved):
            raise PhoneError(errno.EACCES, path)
        return resolved, sorted(os.listdir(self.host(resolved)), key=os.fsencode)

    def _writable_target(self, path, cwd):
        resolved = self.resolve(path, cwd=cwd)
        if self.denied_stat(resolved):
            raise PhoneError(errno.EACCES, path)
        parent = posixpath.dirname(resolved)
        if not os.path.isdir(self.host(parent)):
            raise PhoneError(errno.ENOENT, path)
        if os.path.isdir(self.host(resolved)):
            raise PhoneError(errno.EISDIR, path)
        if not self.may_write(resolved):
            raise PhoneError(self._refusal(resolved), path)
        return resolved

    def write(self, path, data, append=False, cwd="/", mode=0o644):
        resolved = self._writable_target(path, cwd)
        host = self.host(resolved)
        fd = os.open(host, os.O_WRONLY | os.O_CREAT | (os.O_APPEND if append else os.O_TRUNC), mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        return resolved

    def makedirs(self, path, cwd="/"):
        resolved = self.resolve(path, cwd=cwd)
        parts = [p for p in resolved.split("/") if p]
        current = ""
        for part in parts:
            current += "/" + part
            host = self.host(current)
            if os.path.isdir(host):
                continue
            if os.path.lexists(host):
                raise PhoneError(errno.ENOTDIR, path)
            if not self.may_write(current):
                raise PhoneError(self._refusal(current), path)
            os.mkdir(host, 0o771)
        return resolved

    def remove(self, path, cwd="/"):
        resolved, st = self.lstat(path, cwd)
        if stat.S_ISDIR(st.st_mode):
            raise PhoneError(errno.EISDIR, path)
        if not self.may_write(resolved) or self.denied_read(posixpath.dirname(resolved)):
            raise PhoneError(self._refusal(resolved), path)
        os.unlink(self.host(resolved))

    def chmod(self, path, mode, cwd="/"):
        resolved, _ = self.stat(path, cwd)
        if not self.may_write(resolved):
            raise PhoneError(errno.EPERM, path)
        os.chmod(self.host(resolved), mode)

    def strip_root(self, data):
        """Removes the host prefix of the root from what a program printed."""
        prefix = os.fsencode(self.root)
        return data.replace(prefix + b"/", b"/").replace(prefix, b"/")
