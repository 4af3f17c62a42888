"""Generated streams: large phone outputs that no profile file could hold.

A profile's `streams` table maps a phone command, as its words joined by
single spaces (the same key form as `commands`), to a stream description:

    "streams": {
      "cat /data/app/~~m==/org.maps-1==/base.apk": {"size": 314572800},
      "bu backup -nocompress -all": {"size": 209715200, "delay": 2},
      "cat /data/app/~~b==/org.broken-1==/base.apk":
          {"size": 20971520, "fail_after": 4194304, "stderr": "error: device offline\\n", "exit": 1},
      "cat /data/app/~~k==/org.killed-1==/base.apk": {"size": 20971520, "kill_after": 1048576}
    }

- `size`: bytes of stream content (see `content`); written 1 MiB at a time
  as it is generated, never held whole.
- `delay`: seconds before the first byte (a backup waiting for its user);
  `chunk_delay`: seconds between chunks (a slow cable).
- `fail_after`: after that many bytes the stream stops; `stderr` is printed
  (adb's own complaint) and adb exits with `exit` (default 1).
- `kill_after`: after that many bytes adb dies of SIGKILL, as when it crashes.
- `prefix`: a text that replaces the content's first bytes (the size stays):
  the "ANDROID BACKUP" header of a generated backup.

- `content`: `"log"` for log-like text instead of the default bytes that do
  not compress.

The content is the same for every stream of a size, so a test can compute
what should have arrived: chunk i (of 1 MiB) is the 8-byte big-endian chunk
number followed by the bytes 8.. of BASE, and BASE is the concatenation of
sha256(str(j)) for j = 0, 1, ... up to 1 MiB. For `"log"` content the chunk
number is written as 8 decimal digits and BASE is 1 MiB of log lines made
by log_base().
"""

import hashlib
import os
import random
import shlex
import signal
import time

CHUNK = 1 << 20
_base = None


def base():
    global _base
    if _base is None:
        _base = b"".join(hashlib.sha256(str(j).encode()).digest() for j in range(CHUNK // 32))
    return _base


_log_base = None


def log_base():
    """1 MiB of log lines, the same every time: 64 KiB of varied lines, repeated
    (farther apart than deflate's window reaches, so it compresses as text does)."""
    global _log_base
    if _log_base is None:
        rng = random.Random(7)
        tags = ["ActivityManager", "PackageManager", "WindowManager", "wpa_supplicant",
                "chatty", "SurfaceFlinger", "BatteryService", "ConnectivityService"]
        words = ["start", "stop", "proc", "service", "binder", "transaction", "failed",
                 "success", "uid", "pid", "intent", "broadcast", "wakelock", "timeout"]
        lines, size = [], 0
        while size < 64 * 1024:
            line = "%02d-%02d %02d:%02d:%02d.%03d %5d %5d %s %s: %s\n" % (
                rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59),
                rng.randint(0, 59), rng.randint(0, 999), rng.randint(1, 32000),
                rng.randint(1, 32000), rng.choice("VDIWE"), rng.choice(tags),
                " ".join(rng.choice(words) for _ in range(rng.randint(3, 12))))
            lines.append(line)
            size += len(line)
        piece = "".join(lines).encode()
        _log_base = (piece * (CHUNK // len(piece) + 1))[:CHUNK]
    return _log_base


def chunk(index, kind=None):
    if kind == "log":
        return b"%08d" % (index % 100000000) + log_base()[8:]
    return index.to_bytes(8, "big") + base()[8:]


def content(size, prefix=b"", kind=None):
    """The whole content of a stream of `size` bytes (for tests; small sizes only)."""
    data = b"".join(chunk(i, kind) for i in range((size + CHUNK - 1) // CHUNK))
    return (prefix + data[len(prefix):])[:size]


def lookup(device, line):
    """The stream description for a phone command line, or None."""
    table = device.get("streams") or {}
    if not table:
        return None
    try:
        words = shlex.split(line)
    except ValueError:
        return None
    return table.get(" ".join(words))


def write(out, spec, err=None):
    """Writes the stream to the binary file `out`; returns adb's exit status.

    A `kill_after` stream never returns."""
    size = int(spec.get("size", 0))
    fail_after = spec.get("fail_after")
    kill_after = spec.get("kill_after")
    stop = min(x for x in (size, fail_after, kill_after) if x is not None)
    if spec.get("delay"):
        time.sleep(float(spec["delay"]))
    sent = 0
    index = 0
    prefix = (spec.get("prefix") or "").encode()
    kind = spec.get("content")
    while sent < stop:
        piece = chunk(index, kind)
        if index == 0 and prefix:
            piece = prefix + piece[len(prefix):]
        piece = piece[:stop - sent]
        out.write(piece)
        out.flush()
        sent += len(piece)
        index += 1
        if spec.get("chunk_delay") and sent < stop:
            time.sleep(float(spec["chunk_delay"]))
    if kill_after is not None and kill_after < size:
        os.kill(os.getpid(), signal.SIGKILL)
    if fail_after is not None and fail_after < size:
        if err is not None:
            err.write(spec.get("stderr", "").encode())
            err.flush()
        return int(spec.get("exit", 1))
    return 0
