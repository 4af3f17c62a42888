"""Phone files whose reads never end, and toybox `timeout` that ends them.

- `"endless": {"/proc/kmsg": {}}`: reading the file gives its content, then
  waits for more for ever, as a readable /proc/kmsg waits for new kernel
  messages; `{"grows": N}` instead appends N bytes every 0.1 s without end,
  as a file that is written faster than it is read.
- `"fifos": ["/data/local/tmp/pipe"]`: FIFOs made in the working copy (git
  keeps none). Nobody writes into them, so a read never even starts.
- `"toybox_timeout": true`: the phone's toybox has `timeout` (else the shell
  answers `timeout: inaccessible or not found`, as on phones before it).

A `cat PATH` of such a file, alone or under `timeout [-s SIG] [-k D] D`, is
answered here for every road (stand-in shell and exec-out, pull, and
bin/adbd's shell, exec and sync services): the content, then the wait, until
the client goes away or `timeout` ends it with status 124.
"""

import os
import posixpath
import shlex
import stat
import time

from .phonefs import PhoneError

TIMED_OUT = 124
_STEP = 0.1


def make_fifos(root, paths):
    for path in paths:
        host = os.path.join(root, path.strip("/"))
        os.makedirs(os.path.dirname(host), exist_ok=True)
        os.mkfifo(host)
        os.chmod(host, 0o644)


def has_timeout(device):
    return bool(device.get("toybox_timeout"))


def parse_timeout(argv):
    """(seconds, command) of `timeout [-s SIG] [-k D] D COMMAND...`, or None."""
    args = list(argv[1:])
    while args and args[0] in ("-s", "-k"):
        args = args[2:]
    while args and args[0] in ("--foreground", "-v"):
        args = args[1:]
    if len(args) < 2:
        return None
    text = args[0].rstrip("s")
    try:
        return float(text), args[1:]
    except ValueError:
        return None


def spec_of(device, fs, path):
    """What reading the phone file `path` gives, when it never ends: (content, spec)."""
    table = device.get("endless") or {}
    try:
        resolved, st = fs.stat(path)
    except PhoneError:
        return None
    if fs.denied_read(resolved):
        return None
    if stat.S_ISFIFO(st.st_mode):
        return b"", {}
    for listed, spec in table.items():
        if posixpath.normpath(listed) == resolved:
            with open(fs.host(resolved), "rb") as f:
                return f.read(), spec
    return None


def lookup(device, fs, line):
    """(content, spec, seconds or None) for a phone line that reads an endless file, or None."""
    try:
        words = shlex.split(line)
    except ValueError:
        return None
    limit = None
    if words and words[0] == "timeout" and has_timeout(device):
        parsed = parse_timeout(words)
        if parsed is None:
            return None
        limit, words = parsed
    if len(words) != 2 or words[0] != "cat":
        return None
    found = spec_of(device, fs, words[1])
    if found is None:
        return None
    return found[0], found[1], limit


def send(out, found, gone=lambda: False):
    """Writes the endless read into `out` (a binary file); returns its status.

    Returns only when `timeout` ends it (124) or `gone()` says the reader left
    (None); a write into a closed reader raises as the writer's own error."""
    content, spec, limit = found
    started = time.monotonic()
    if content:
        out.write(content)
        out.flush()
    grows = int(spec.get("grows", 0))
    piece = b"<6>[    1.000000] kernel: more\n" * (grows // 30 + 1)
    while True:
        if limit is not None and time.monotonic() - started >= limit:
            return TIMED_OUT
        if gone():
            return None
        time.sleep(_STEP)
        if grows:
            out.write(piece[:grows])
            out.flush()
