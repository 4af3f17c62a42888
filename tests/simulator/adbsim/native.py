"""Runs a program stored in the phone root for real (the pushed collector).

Host executables run directly, and so do 32-bit x86 ones on an x86_64 host;
32-bit and 64-bit ARM ELF files run under qemu-arm-static /
qemu-aarch64-static. Arguments that are absolute phone
paths are rewritten into the phone root, and the root's host prefix is
removed from everything the program prints, so the program sees phone files
and the caller sees phone paths.

The program runs in its own mount namespace with the phone's /proc (the
working copy's proc folder) mounted over /proc, so the collector's `ps` lists
the phone's processes and never the host's. Where no namespace can be made
(no user namespaces and no root), `ps` is answered from the profile instead
and everything else runs without one.
"""

import ctypes
import errno
import os
import platform
import shutil
import stat
import struct
import subprocess

from . import procfs
from .phonefs import PhoneError, normalize

EM_386, EM_ARM, EM_X86_64, EM_AARCH64 = 3, 40, 62, 183
QEMU = {EM_ARM: "qemu-arm-static", EM_AARCH64: "qemu-aarch64-static"}
HOST_MACHINES = {"x86_64": EM_X86_64, "amd64": EM_X86_64, "aarch64": EM_AARCH64,
                 "arm64": EM_AARCH64, "armv7l": EM_ARM, "i686": EM_386}
# Machines whose programs a host runs besides its own: an x86_64 kernel runs
# 32-bit x86 programs too.
ALSO_RUNS = {EM_X86_64: {EM_386}}


def runs_natively(machine):
    host = HOST_MACHINES.get(platform.machine())
    return machine == host or machine in ALSO_RUNS.get(host, set())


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


CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
_libc = ctypes.CDLL(None, use_errno=True)


def _checked(result, what):
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"{what}: {os.strerror(code)}")


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def enter_phone_proc(proc_dir):
    """Gives the calling process a mount namespace whose /proc is proc_dir.

    A user namespace (keeping the caller's ids) makes this work without root;
    real root without user namespaces still gets the mount namespace alone.
    Mounts are made private first so that nothing reaches the host's.
    """
    uid, gid = os.geteuid(), os.getegid()
    if _libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0:
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", f"{uid} {uid} 1")
        _write("/proc/self/gid_map", f"{gid} {gid} 1")
    else:
        _checked(_libc.unshare(CLONE_NEWNS), "unshare")
    _checked(_libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    _checked(_libc.mount(os.fsencode(proc_dir), b"/proc", None, MS_BIND | MS_REC, None),
             "mount --bind")


def namespace_refusal(proc_dir):
    """Why enter_phone_proc fails here (tried in a child), or None."""
    child = os.fork()
    if child == 0:
        try:
            enter_phone_proc(proc_dir)
            os._exit(0)
        except OSError as e:
            os._exit(e.errno or errno.EPERM)
        except BaseException:
            os._exit(errno.EPERM)
    _, status = os.waitpid(child, 0)
    code = os.waitstatus_to_exitcode(status)
    return None if code == 0 else os.strerror(code)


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
    if machine is not None and not runs_natively(machine):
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
    proc_dir = os.path.join(fs.root, "proc")
    os.makedirs(proc_dir, exist_ok=True)
    phone_pids = {int(n) for n in os.listdir(proc_dir) if n.isdigit()}
    refusal = "TARNWICK_SIM_NAMESPACE=off" if os.environ.get("TARNWICK_SIM_NAMESPACE") == "off" else None
    done = None
    for _ in range(10):
        if refusal and argv[1:] == ["ps"]:
            break
        try:
            child = subprocess.Popen(
                command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                cwd=fs.root, env=env,
                preexec_fn=None if refusal else lambda: enter_phone_proc(proc_dir))
        except subprocess.SubprocessError:
            refusal = namespace_refusal(proc_dir) or "unknown reason"
            continue
        except OSError as e:
            err.write(f"/system/bin/sh: {name}: can't execute: {e.strerror}\n".encode())
            return 126
        stdout, stderr = child.communicate(stdin)
        done = subprocess.CompletedProcess(command, child.returncode, stdout, stderr)
        # qemu-user answers /proc/<its own pid>/ itself: a phone process with
        # that pid would show the emulated program, so run it again.
        if command[0] == fs.host(resolved) or child.pid not in phone_pids:
            break
    if done is None:
        err.write(f"phone simulator: no mount namespace for the phone's /proc ({refusal}); "
                  f"ps answered from the profile\n".encode())
        table = shell.device.get("processes", procfs.DEFAULT)
        out.write(procfs.collector_listing(table, os.sysconf("SC_CLK_TCK")).encode())
        return 0
    out.write(fs.strip_root(done.stdout))
    err.write(fs.strip_root(done.stderr))
    if done.returncode < 0:
        return 128 - done.returncode
    return done.returncode
