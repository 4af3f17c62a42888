"""Runs a program stored in the phone root for real (the pushed collector).

Host executables run directly; 32-bit and 64-bit ARM ELF files run under
qemu-arm-static / qemu-aarch64-static. Arguments that are absolute phone
paths are rewritten into the phone root, and the root's host prefix is
removed from everything the program prints, so the program sees phone files
and the caller sees phone paths.
"""

import os
import platform
import shutil
import stat
import struct
import subprocess

from .phonefs import PhoneError, normalize

EM_386, EM_ARM, EM_X86_64, EM_AARCH64 = 3, 40, 62, 183
QEMU = {EM_ARM: "qemu-arm-static", EM_AARCH64: "qemu-aarch64-static"}
HOST_MACHINES = {"x86_64": EM_X86_64, "amd64": EM_X86_64, "aarch64": EM_AARCH64,
                 "arm64": EM_AARCH64, "armv7l": EM_ARM, "i686": EM_386}


def elf_machine(head):
    """The e_machine of an ELF header, or None when head is no ELF file."""
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    order = "<" if head[5] == 1 else ">"
    return struct.unpack(order + "H", head[18:20])[0]


def _head(fs, phone_path):
    try:
        resolved, st = fs.stat(phone_path)
    except PhoneError:
        return None, None, b""
    if not stat.S_ISREG(st.st_mode):
        return resolved, st, b""
    with open(fs.host(resolved), "rb") as f:
        return resolved, st, f.read(64)


def is_placeholder(fs, phone_path):
    """True for a stand-in file of a system tool (no ELF, no #! script) or none."""
    _, _, head = _head(fs, phone_path)
    return not (head.startswith(b"#!") or elf_machine(head) is not None)


def translate(fs, arg):
    if not arg.startswith("/"):
        return arg
    host = fs.root + normalize(arg)
    if arg.endswith("/") and not host.endswith("/"):
        host += "/"
    return host


def run(shell, phone_path, argv, stdin, out, err, assignments):
    fs = shell.fs
    name = argv[0]
    resolved, st, head = _head(fs, phone_path)
    if st is None:
        err.write(f"/system/bin/sh: {name}: inaccessible or not found\n".encode())
        return 127
    if stat.S_ISDIR(st.st_mode) or not st.st_mode & 0o111 or fs.denied_read(resolved):
        err.write(f"/system/bin/sh: {name}: can't execute: Permission denied\n".encode())
        return 126
    command = [fs.host(resolved)] + [translate(fs, a) for a in argv[1:]]
    machine = elf_machine(head)
    if machine is not None and machine != HOST_MACHINES.get(platform.machine()):
        emulator = shutil.which(QEMU.get(machine, ""))
        if not QEMU.get(machine) or emulator is None:
            err.write(f"/system/bin/sh: {name}: can't execute: Exec format error\n".encode())
            if QEMU.get(machine):
                err.write(f"phone simulator: {QEMU[machine]} is not installed\n".encode())
            return 126
        command = [emulator] + command
    elif machine is None and not head.startswith(b"#!"):
        err.write(f"/system/bin/sh: {name}: can't execute: Exec format error\n".encode())
        return 126
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_SIM_")}
    env.update(assignments)
    try:
        done = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              cwd=fs.root, env=env)
    except OSError as e:
        err.write(f"/system/bin/sh: {name}: can't execute: {e.strerror}\n".encode())
        return 126
    out.write(fs.strip_root(done.stdout))
    err.write(fs.strip_root(done.stderr))
    if done.returncode < 0:
        return 128 - done.returncode
    return done.returncode
