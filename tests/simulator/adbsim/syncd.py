"""The phone's side of `sync:`, the file service behind adb pull and push.

Requests are a 4-byte id, a 4-byte little-endian length and a payload
(a phone path, or "path,mode" for SEND). Answers as adbd gives them:

- STAT path: STAT mode, size, mtime (u32 each; all zero when missing), as lstat.
- STA2 / LST2 path (stat_v2): error, dev, ino, mode, nlink, uid, gid, size,
  atime, mtime, ctime; STA2 follows a final link, LST2 does not.
- LIST / LIS2 path (ls_v2): one DENT / DNT2 per entry ("." and ".." too),
  then DONE; a folder that cannot be read lists nothing.
- RECV path: DATA chunks of at most 64 KiB, then DONE; or FAIL with
  "open failed: <reason>". A file the profile generates (the `streams` entry
  of `cat PATH`, or a bugreport with a `size`) is sent as it is generated.
- SEND "path,mode": DATA chunks, then DONE with the mtime; then OKAY, or
  FAIL with "couldn't create file: <reason>". Missing folders are created.
- QUIT ends the service; an unknown request fails it.
"""

import errno
import os
import posixpath
import shlex
import stat
import struct

from . import endless, streams
from .pipes import ClientGone, Pipe, send_generated
from .phonefs import PhoneError, PhoneFS

MAX_PATH = 1024
DATA_MAX = 64 * 1024
REQUEST = struct.Struct("<4sI")
STAT_V1 = struct.Struct("<4sIII")
STAT_V2 = struct.Struct("<4sIQQIIIIQqqq")
DENT_V1 = struct.Struct("<4sIIII")
DENT_V2 = struct.Struct("<4sIQQIIIIQqqqI")
SHELL_UID = 2000


class Fail(Exception):
    """A request that ends the service after a FAIL message."""


def fail_message(text):
    data = text.encode("utf-8", "surrogateescape")
    return REQUEST.pack(b"FAIL", len(data)) + data


def v2_fields(st):
    return (st.st_dev, st.st_ino, st.st_mode, st.st_nlink, SHELL_UID if st.st_uid else 0,
            SHELL_UID if st.st_gid else 0, st.st_size, int(st.st_atime), int(st.st_mtime),
            int(st.st_ctime))


class SyncService:
    def __init__(self, phone, stream):
        self.phone = phone
        self.stream = stream
        self.fs = PhoneFS.of_device(phone.root, phone.device)

    def serve(self):
        while True:
            head = self.stream.read_exact(REQUEST.size)
            if head is None:
                return
            request, length = REQUEST.unpack(head)
            name = request.decode("latin-1")
            if request in (b"QUIT", b"DONE"):
                self.phone.log("sync", request=name)
                return
            if length > MAX_PATH:
                self.phone.log("sync", request=name, length=length, refused="path too long")
                self.stream.write(fail_message("path too long"))
                return
            payload = self.stream.read_exact(length)
            if payload is None:
                return
            path = payload.decode("utf-8", "surrogateescape")
            self.phone.log("sync", request=name, path=path.encode("utf-8", "surrogateescape")
                           .decode("utf-8", "replace"))
            handler = {b"STAT": self.stat_v1, b"STA2": self.stat_v2, b"LST2": self.lstat_v2,
                       b"LIST": self.list_v1, b"LIS2": self.list_v2, b"RECV": self.recv,
                       b"SEND": self.send}.get(request)
            if handler is None:
                self.stream.write(fail_message(f"unknown command {name!r}"))
                return
            try:
                if not handler(path):
                    return
            except Fail as e:
                self.stream.write(fail_message(str(e)))
                return

    # -- requests: each returns False when the client went away -------------

    def stat_v1(self, path):
        try:
            _, st = self.fs.lstat(path)
            answer = STAT_V1.pack(b"STAT", st.st_mode, st.st_size & 0xFFFFFFFF, int(st.st_mtime))
        except PhoneError:
            answer = STAT_V1.pack(b"STAT", 0, 0, 0)
        return self.stream.write(answer)

    def _stat_v2(self, tag, path, follow):
        try:
            _, st = self.fs.stat(path) if follow else self.fs.lstat(path)
            answer = STAT_V2.pack(tag, 0, *v2_fields(st))
        except PhoneError as e:
            answer = STAT_V2.pack(tag, e.code, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
        return self.stream.write(answer)

    def stat_v2(self, path):
        return self._stat_v2(b"STA2", path, follow=True)

    def lstat_v2(self, path):
        return self._stat_v2(b"LST2", path, follow=False)

    def _entries(self, path):
        """(name, lstat) of the folder's entries, "." and ".." first; none when unreadable."""
        try:
            resolved, names = self.fs.listdir(path)
        except PhoneError:
            return []
        entries = []
        for name in [".", ".."] + names:
            child = resolved if name == "." else posixpath.dirname(resolved) if name == ".." else \
                posixpath.join(resolved, name)
            try:
                entries.append((name, os.lstat(self.fs.host(child))))
            except OSError:
                continue
        return entries

    def list_v1(self, path):
        out = bytearray()
        for name, st in self._entries(path):
            raw = name.encode("utf-8", "surrogateescape")
            out += DENT_V1.pack(b"DENT", st.st_mode, st.st_size & 0xFFFFFFFF, int(st.st_mtime), len(raw)) + raw
        out += DENT_V1.pack(b"DONE", 0, 0, 0, 0)
        return self.stream.write(out)

    def list_v2(self, path):
        out = bytearray()
        for name, st in self._entries(path):
            raw = name.encode("utf-8", "surrogateescape")
            out += DENT_V2.pack(b"DNT2", 0, *v2_fields(st), len(raw)) + raw
        out += DENT_V2.pack(b"DONE", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
        return self.stream.write(out)

    def generated(self, path):
        """The profile's generated stream for a phone file, or None."""
        spec = streams.lookup(self.phone.device, "cat " + shlex.quote(path))
        bugreport = self.phone.device.get("bugreport", {})
        if spec is None and "size" in bugreport and path.startswith("/bugreports/") and path.endswith(".zip"):
            spec = {"size": bugreport["size"]}
        return spec

    def recv(self, path):
        found = endless.spec_of(self.phone.device, self.fs, path)
        if found is not None:
            try:
                endless.send(DataPipe(self.stream), (found[0], found[1], None),
                             lambda: self.stream.closed)
            except ClientGone:
                pass
            return False
        spec = self.generated(path)
        if spec is not None:
            if not send_generated(self.stream, spec, DataPipe(self.stream)):
                return False
            return self.stream.write(REQUEST.pack(b"DONE", 0))
        try:
            data = self.fs.read(path)
        except PhoneError as e:
            raise Fail(f"open failed: {e.strerror}") from None
        out = bytearray()
        for offset in range(0, len(data), DATA_MAX):
            chunk = data[offset:offset + DATA_MAX]
            out += REQUEST.pack(b"DATA", len(chunk)) + chunk
        out += REQUEST.pack(b"DONE", 0)
        return self.stream.write(out)

    def send(self, spec):
        path, _, mode_text = spec.rpartition(",")
        if not path:
            path, mode_text = spec, "33188"
        try:
            mode = int(mode_text)
        except ValueError:
            raise Fail(f"bad mode in {spec!r}") from None
        # The file arrives first; adbd reads it all even when it cannot be written.
        data = bytearray()
        while True:
            head = self.stream.read_exact(REQUEST.size)
            if head is None:
                return False
            request, length = REQUEST.unpack(head)
            if request == b"DONE":
                mtime = length
                break
            if request != b"DATA" or length > DATA_MAX:
                raise Fail(f"invalid data message {request!r} of {length} bytes")
            chunk = self.stream.read_exact(length)
            if chunk is None:
                return False
            data += chunk
        try:
            if path.endswith("/"):
                # open(2) with O_CREAT refuses a name that ends in a slash.
                raise PhoneError(errno.EISDIR, path)
            self.fs.makedirs(posixpath.dirname(self.fs.resolve(path)) or "/")
            resolved = self.fs.write(path, bytes(data), mode=stat.S_IMODE(mode) or 0o644)
            self.fs.chmod(path, stat.S_IMODE(mode) or 0o644)
            os.utime(self.fs.host(resolved), (mtime, mtime))
        except PhoneError as e:
            raise Fail(f"couldn't create file: {e.strerror}") from None
        except OSError as e:
            raise Fail(f"couldn't create file: {os.strerror(e.errno or errno.EIO)}") from None
        return self.stream.write(REQUEST.pack(b"OKAY", 0))


class DataPipe(Pipe):
    """Writes go out as DATA messages of at most 64 KiB."""

    def write(self, data):
        data = bytes(data)
        framed = b"".join(REQUEST.pack(b"DATA", len(data[o:o + DATA_MAX])) + data[o:o + DATA_MAX]
                          for o in range(0, len(data), DATA_MAX))
        if not self.stream.write(framed):
            raise ClientGone()


def serve(phone, stream):
    SyncService(phone, stream).serve()
