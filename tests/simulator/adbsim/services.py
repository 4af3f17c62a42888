"""The services a simulated phone offers the real adb client.

- `shell,v2,...:LINE`: the shell protocol (the device advertises shell_v2):
  stdout and stderr packets, then the exit status, so `adb shell` ends with
  the phone's status. Each packet is 1 byte id, 4 bytes little-endian
  length, data.
- `shell:LINE` (a phone without shell_v2) and `exec:LINE`: raw bytes with
  the phone's stderr mixed in and no status, as on a real phone.
- `sync:`: pull, push, stat and list (syncd.py).
- `backup:ARGS`: the backup stream the phone sends once its user agreed.

A line (or backup) that the profile gives a generated stream (streams.py) is
sent as it is generated; one that breaks off (`fail_after`, `kill_after`)
ends the whole connection there, as a phone that goes offline does.

Lines run through the stand-in's Shell, so profiles, phone files and the
command interpreter are the same for both.
"""

import shlex

from . import endless, streams, syncd
from .pipes import SHELL_CHUNK, ClientGone, Pipe, send_generated, shell_packet
from .android import backup_bytes
from .phonefs import PhoneFS
from .shell import Shell

SHELL_STDIN, SHELL_STDOUT, SHELL_STDERR, SHELL_EXIT = 0, 1, 2, 3


def run_line(phone, line, merged):
    """Runs one phone command line; returns (stdout, stderr, status)."""
    state = phone.open_state()
    if phone.device.get("unplugged_after") == line.strip():
        # The cable is pulled once the phone has answered this line (the
        # profile's unplugged_after_count-th time, default the first).
        counts = state.data.setdefault("unplug_counts", {})
        counts[phone.device.serial] = counts.get(phone.device.serial, 0) + 1
        if counts[phone.device.serial] >= int(phone.device.get("unplugged_after_count", 1)):
            phone.unplug_after_answer = True
    try:
        shell = Shell(phone.device, PhoneFS.of_device(phone.root, phone.device), state)
        if merged:
            # Without the shell protocol stderr shares the stream, as on a phone.
            shell.stderr = shell.stdout
        return shell.run_line(line)
    finally:
        state.close()


def parse_shell(name):
    """(options, command line) of `shell[,opt...]:LINE`."""
    head, _, line = name.partition(":")
    options = head.split(",")[1:]
    return options, line


def shell(phone, stream, name):
    options, line = parse_shell(name)
    v2 = "v2" in options
    if not line:
        message = b"phone simulator: an interactive shell is not simulated\n"
        if v2:
            stream.write(shell_packet(SHELL_STDERR, message) + shell_packet(SHELL_EXIT, b"\x01"))
        else:
            stream.write(message)
        return
    found = endless.lookup(phone.device, PhoneFS.of_device(phone.root, phone.device), line)
    if found is not None:
        try:
            status = endless.send(Pipe(stream, SHELL_STDOUT if v2 else None), found,
                                  lambda: stream.closed)
        except ClientGone:
            return
        if status is not None and v2:
            stream.write(shell_packet(SHELL_EXIT, bytes([status])))
        return
    spec = streams.lookup(phone.device, line)
    if spec is not None:
        if send_generated(stream, spec, Pipe(stream, SHELL_STDOUT if v2 else None)) and v2:
            stream.write(shell_packet(SHELL_EXIT, b"\0"))
        return
    # adbd's default: a terminal for an interactive shell only, raw for a command.
    pty = "pty" in options
    stdout, stderr, status = run_line(phone, line, merged=pty or not v2)
    if pty:
        # A terminal merges the streams and ends lines with CR LF.
        stdout = stdout.replace(b"\n", b"\r\n")
    if not v2:
        stream.write(stdout)
        return
    packets = bytearray()
    for kind, data in ((SHELL_STDOUT, stdout), (SHELL_STDERR, stderr)):
        for offset in range(0, len(data), SHELL_CHUNK):
            packets += shell_packet(kind, data[offset:offset + SHELL_CHUNK])
    packets += shell_packet(SHELL_EXIT, bytes([status & 0xFF]))
    stream.write(packets)


def exec_(phone, stream, name):
    line = name.partition(":")[2]
    found = endless.lookup(phone.device, PhoneFS.of_device(phone.root, phone.device), line)
    if found is not None:
        try:
            endless.send(Pipe(stream), found, lambda: stream.closed)
        except ClientGone:
            pass
        return
    spec = streams.lookup(phone.device, line)
    if spec is not None:
        send_generated(stream, spec, Pipe(stream))
        return
    stdout, _, _ = run_line(phone, line, merged=True)
    stream.write(stdout)


def backup(phone, stream, name):
    """`backup:` plus the client's quoted arguments; sends nothing when refused."""
    args = shlex.split(name.partition(":")[2])
    phone.log("backup", args=args)
    config = phone.device.get("backup", {})
    if config.get("refused"):
        return
    if "size" in config:
        send_generated(stream, config, Pipe(stream))
        return
    state = phone.open_state()
    try:
        data = backup_bytes(Shell(phone.device, PhoneFS.of_device(phone.root, phone.device), state))
    finally:
        state.close()
    stream.write(data)


def sync(phone, stream, name):
    syncd.serve(phone, stream)


def lookup(name):
    """The handler of a service name, or None to refuse the stream."""
    if name == "shell" or name.startswith(("shell:", "shell,")):
        return shell
    if name.startswith("exec:"):
        return exec_
    if name == "sync:":
        return sync
    if name.startswith("backup:"):
        return backup
    return None
