"""Built-in phone commands: the toybox tools and Android services a tool asks.

Each command takes (shell, argv, stdin, out, err) and returns its exit
status. Messages follow toybox's wording ("cat: /x: No such file or
directory"). Data comes from the profile (properties, env, settings,
packages, logcat, ...) or from the phone root.
"""

import hashlib
import posixpath
import stat
import time

from . import android
from .phonefs import PhoneError

BUILTINS = {}


def builtin(*names):
    def register(func):
        for name in names:
            BUILTINS[name] = func
        return func
    return register


def _err(err, text):
    err.write(text.encode("utf-8", "surrogateescape"))


def _out(out, text):
    out.write(text.encode("utf-8", "surrogateescape"))


@builtin("true")
def _true(sh, argv, stdin, out, err):
    return 0


@builtin("false")
def _false(sh, argv, stdin, out, err):
    return 1


@builtin("exit")
def _exit(sh, argv, stdin, out, err):
    from .shell import Exit
    raise Exit(int(argv[1]) & 0xFF if len(argv) > 1 and argv[1].isdigit() else sh.status)


@builtin("sleep")
def _sleep(sh, argv, stdin, out, err):
    # Time on the simulated phone does not pass: tests must never wait.
    return 0


@builtin("echo")
def _echo(sh, argv, stdin, out, err):
    args = argv[1:]
    newline, escapes = True, False
    while args and args[0] in ("-n", "-e", "-E", "-ne", "-en"):
        newline = newline and "n" not in args[0]
        escapes = "e" in args[0]
        args = args[1:]
    text = " ".join(args)
    if escapes:
        text = text.encode("utf-8", "surrogateescape").decode("unicode_escape")
    _out(out, text + ("\n" if newline else ""))
    return 0


@builtin("pwd")
def _pwd(sh, argv, stdin, out, err):
    _out(out, sh.cwd + "\n")
    return 0


@builtin("cd")
def _cd(sh, argv, stdin, out, err):
    target = argv[1] if len(argv) > 1 else "/"
    try:
        resolved, st = sh.fs.stat(target, sh.cwd)
    except PhoneError as e:
        _err(err, f"/system/bin/sh: cd: {target}: {e.strerror}\n")
        return 2
    if not stat.S_ISDIR(st.st_mode):
        _err(err, f"/system/bin/sh: cd: {target}: Not a directory\n")
        return 2
    sh.cwd = posixpath.normpath(posixpath.join(sh.cwd, target))
    return 0


@builtin("sh")
def _sh(sh, argv, stdin, out, err):
    if len(argv) >= 3 and argv[1] == "-c":
        from .shell import Shell
        inner = Shell(sh.device, sh.fs, sh.state)
        inner.cwd = sh.cwd
        o, e, status = inner.run_line(argv[2])
        out.write(o)
        err.write(e)
        return status
    _err(err, "phone simulator: only sh -c is supported\n")
    return 2


@builtin("timeout")
def _timeout(sh, argv, stdin, out, err):
    """toybox timeout, on phones whose profile says they have it. Time on the
    simulated phone does not pass, so the command always ends in time (an
    endless read under timeout is answered by endless.py)."""
    from . import endless
    if not endless.has_timeout(sh.device):
        _err(err, f"/system/bin/sh: {argv[0]}: inaccessible or not found\n")
        return 127
    parsed = endless.parse_timeout(argv)
    if parsed is None:
        _err(err, "timeout: Needs 2 arguments (see \"timeout --help\")\n")
        return 1
    return sh.dispatch(parsed[1], stdin, out, err, {})


@builtin("cat")
def _cat(sh, argv, stdin, out, err):
    status = 0
    paths = [a for a in argv[1:] if a != "-u"] or ["-"]
    for path in paths:
        if path == "-":
            out.write(stdin)
            continue
        if path == "/proc/uptime":
            out.write(android.proc_uptime(sh).encode())
            continue
        try:
            out.write(sh.fs.read(path, sh.cwd))
        except PhoneError as e:
            _err(err, f"cat: {path}: {e.strerror}\n")
            status = 1
    return status


def _digest(algorithm):
    def run(sh, argv, stdin, out, err):
        status = 0
        for path in argv[1:] or ["-"]:
            try:
                data = stdin if path == "-" else sh.fs.read(path, sh.cwd)
            except PhoneError as e:
                _err(err, f"{argv[0].rsplit('/', 1)[-1]}: {path}: {e.strerror}\n")
                status = 1
                continue
            _out(out, f"{hashlib.new(algorithm, data).hexdigest()}  {path}\n")
        return status
    return run


for _name, _algorithm in (("md5sum", "md5"), ("sha1sum", "sha1"), ("sha256sum", "sha256"),
                          ("sha512sum", "sha512")):
    BUILTINS[_name] = _digest(_algorithm)


@builtin("rm")
def _rm(sh, argv, stdin, out, err):
    force = recursive = False
    paths = []
    for arg in argv[1:]:
        if arg.startswith("-") and len(arg) > 1 and not paths:
            force = force or "f" in arg
            recursive = recursive or "r" in arg or "R" in arg
        else:
            paths.append(arg)
    status = 0
    for path in paths:
        try:
            _remove(sh, path, recursive)
        except PhoneError as e:
            if force and e.code == 2:
                continue
            _err(err, f"rm: {path}: {e.strerror}\n")
            status = 1
    return status


def _remove(sh, path, recursive):
    resolved, st = sh.fs.lstat(path, sh.cwd)
    if stat.S_ISDIR(st.st_mode):
        if not recursive:
            raise PhoneError(21, path)
        _, names = sh.fs.listdir(resolved)
        for name in names:
            _remove(sh, posixpath.join(resolved, name), True)
        if not sh.fs.may_write(resolved):
            raise PhoneError(sh.fs._refusal(resolved), path)
        import os
        os.rmdir(sh.fs.host(resolved))
    else:
        sh.fs.remove(path, sh.cwd)


@builtin("mkdir")
def _mkdir(sh, argv, stdin, out, err):
    parents = "-p" in argv[1:]
    status = 0
    for path in [a for a in argv[1:] if not a.startswith("-")]:
        try:
            if not parents:
                resolved, _ = sh.fs.lstat(path, sh.cwd) if _exists(sh, path) else (None, None)
                if resolved:
                    raise PhoneError(17, path)
            sh.fs.makedirs(path, sh.cwd)
        except PhoneError as e:
            _err(err, f"mkdir: '{path}': {e.strerror}\n")
            status = 1
    return status


def _exists(sh, path):
    try:
        sh.fs.lstat(path, sh.cwd)
        return True
    except PhoneError:
        return False


@builtin("touch")
def _touch(sh, argv, stdin, out, err):
    status = 0
    for path in [a for a in argv[1:] if not a.startswith("-")]:
        try:
            sh.fs.write(path, b"", append=True, cwd=sh.cwd)
        except PhoneError as e:
            _err(err, f"touch: '{path}': {e.strerror}\n")
            status = 1
    return status


@builtin("chmod")
def _chmod(sh, argv, stdin, out, err):
    args = [a for a in argv[1:] if a not in ("-R", "-f")]
    if len(args) < 2:
        _err(err, "chmod: Need 2 arguments\n")
        return 1
    mode_text, paths = args[0], args[1:]
    status = 0
    for path in paths:
        try:
            _, st = sh.fs.stat(path, sh.cwd)
            mode = _chmod_mode(mode_text, stat.S_IMODE(st.st_mode))
            if mode is None:
                _err(err, f"chmod: bad mode '{mode_text}'\n")
                return 1
            sh.fs.chmod(path, mode, sh.cwd)
        except PhoneError as e:
            if e.code == 1:
                _err(err, f"chmod: chmod '{path}' to {mode_text}: {e.strerror}\n")
            else:
                _err(err, f"chmod: {path}: {e.strerror}\n")
            status = 1
    return status


def _chmod_mode(mode_text, mode):
    if mode_text and all(c in "01234567" for c in mode_text):
        return int(mode_text, 8)
    for clause in mode_text.split(","):
        who, op, perms = "", None, ""
        for i, c in enumerate(clause):
            if c in "+-=":
                who, op, perms = clause[:i], c, clause[i + 1:]
                break
        if op is None or any(c not in "ugoa" for c in who) or any(c not in "rwxst" for c in perms):
            return None
        who = who or "a"
        bits = 0
        for w in ("a" if "a" in who else who):
            shifts = {"u": [6], "g": [3], "o": [0], "a": [6, 3, 0]}[w]
            for shift in shifts:
                for p, value in (("r", 4), ("w", 2), ("x", 1)):
                    if p in perms:
                        bits |= value << shift
        if op == "+":
            mode |= bits
        elif op == "-":
            mode &= ~bits
        else:
            mode = (mode & ~0o777) | bits
    return mode


@builtin("[", "test")
def _test(sh, argv, stdin, out, err):
    args = argv[1:]
    if argv[0].endswith("["):
        if not args or args[-1] != "]":
            _err(err, "[: missing ]\n")
            return 2
        args = args[:-1]
    try:
        return 0 if _evaluate(sh, args) else 1
    except ValueError as e:
        _err(err, f"{argv[0]}: {e}\n")
        return 2


def _evaluate(sh, args):
    if not args:
        return False
    if args[0] == "!":
        return not _evaluate(sh, args[1:])
    if "-o" in args:
        i = args.index("-o")
        return _evaluate(sh, args[:i]) or _evaluate(sh, args[i + 1:])
    if "-a" in args[1:]:
        i = args.index("-a", 1)
        return _evaluate(sh, args[:i]) and _evaluate(sh, args[i + 1:])
    if len(args) == 1:
        return args[0] != ""
    if len(args) == 2:
        op, operand = args
        if op == "-z":
            return operand == ""
        if op == "-n":
            return operand != ""
        return _file_test(sh, op, operand)
    if len(args) == 3:
        left, op, right = args
        if op in ("=", "=="):
            return left == right
        if op == "!=":
            return left != right
        ops = {"-eq": int.__eq__, "-ne": int.__ne__, "-lt": int.__lt__, "-le": int.__le__,
               "-gt": int.__gt__, "-ge": int.__ge__}
        if op in ops:
            try:
                return ops[op](int(left), int(right))
            except ValueError:
                raise ValueError(f"bad number '{left}' or '{right}'") from None
    raise ValueError("syntax error")


def _file_test(sh, op, path):
    if op not in ("-e", "-f", "-d", "-r", "-w", "-x", "-s", "-L", "-h", "-p", "-S", "-b", "-c"):
        raise ValueError(f"unknown operator {op}")
    try:
        if op in ("-L", "-h"):
            _, st = sh.fs.lstat(path, sh.cwd)
            return stat.S_ISLNK(st.st_mode)
        resolved, st = sh.fs.stat(path, sh.cwd)
    except PhoneError:
        return False
    mode = st.st_mode
    return {
        "-e": True,
        "-f": stat.S_ISREG(mode),
        "-d": stat.S_ISDIR(mode),
        "-r": not sh.fs.denied_read(resolved),
        "-w": sh.fs.may_write(resolved),
        "-x": bool(mode & 0o111),
        "-s": st.st_size > 0,
        "-p": stat.S_ISFIFO(mode),
        "-S": stat.S_ISSOCK(mode),
        "-b": stat.S_ISBLK(mode),
        "-c": stat.S_ISCHR(mode),
    }[op]


@builtin("ls")
def _ls(sh, argv, stdin, out, err):
    flags = "".join(a[1:] for a in argv[1:] if a.startswith("-") and len(a) > 1)
    paths = [a for a in argv[1:] if not (a.startswith("-") and len(a) > 1)] or ["."]
    long_form, show_all, directory = "l" in flags, "a" in flags, "d" in flags
    status = 0
    files, folders = [], []
    for path in paths:
        try:
            resolved, st = sh.fs.stat(path, sh.cwd)
        except PhoneError as e:
            _err(err, f"ls: {path}: {e.strerror}\n")
            status = 1
            continue
        (folders if stat.S_ISDIR(st.st_mode) and not directory else files).append((path, resolved, st))
    for path, resolved, st in files:
        _out(out, (_long(sh, resolved, st, path) if long_form else path) + "\n")
    for index, (path, resolved, _) in enumerate(folders):
        if len(paths) > 1:
            _out(out, ("\n" if index or files else "") + f"{path}:\n")
        try:
            _, names = sh.fs.listdir(resolved)
        except PhoneError as e:
            _err(err, f"ls: {path}: {e.strerror}\n")
            status = 1
            continue
        if show_all:
            names = [".", ".."] + names
        for name in names:
            if name.startswith(".") and not show_all:
                continue
            if long_form:
                child = posixpath.join(resolved, name)
                st = sh.fs.lstat(child)[1]
                _out(out, _long(sh, child, st, name) + "\n")
            else:
                _out(out, name + "\n")
    return status


def _long(sh, resolved, st, name):
    user, group = sh.fs.owner(resolved)
    when = time.strftime("%Y-%m-%d %H:%M", time.gmtime(st.st_mtime))
    return f"{stat.filemode(st.st_mode)} {st.st_nlink} {user} {group} {st.st_size} {when} {name}"


@builtin("which")
def _which(sh, argv, stdin, out, err):
    every = "-a" in argv[1:]
    status = 0
    for name in [a for a in argv[1:] if a != "-a"]:
        found = []
        for folder in sh.env.get("PATH", "").split(":"):
            candidate = posixpath.join(folder, name)
            try:
                _, st = sh.fs.stat(candidate)
            except PhoneError:
                if folder == "/system/bin" and name in android.TOYBOX and not found:
                    found.append(candidate)
                continue
            if stat.S_ISREG(st.st_mode) and st.st_mode & 0o111 and candidate not in found:
                found.append(candidate)
        if not every:
            found = found[:1]
        if not found:
            status = 1
        for path in found:
            _out(out, path + "\n")
    return status


@builtin("id")
def _id(sh, argv, stdin, out, err):
    _out(out, sh.device.get("id", android.SHELL_ID) + "\n")
    return 0


@builtin("whoami")
def _whoami(sh, argv, stdin, out, err):
    _out(out, "shell\n")
    return 0


@builtin("env", "printenv")
def _env(sh, argv, stdin, out, err):
    if argv[0].endswith("printenv") and len(argv) > 1:
        values = [sh.env[name] for name in argv[1:] if name in sh.env]
        for value in values:
            _out(out, value + "\n")
        return 0 if len(values) == len(argv) - 1 else 1
    if len(argv) > 1:
        _err(err, "phone simulator: env runs no commands\n")
        return 2
    for name, value in sh.env.items():
        _out(out, f"{name}={value}\n")
    return 0


@builtin("uname")
def _uname(sh, argv, stdin, out, err):
    props = sh.device.properties
    abi = props.get("ro.product.cpu.abi", "")
    machine = "aarch64" if abi.startswith("arm64") else "armv8l"
    if abi.startswith("x86"):
        machine = "x86_64" if abi.startswith("x86_64") else "i686"
    if "-m" in argv:
        _out(out, machine + "\n")
    elif "-a" in argv:
        _out(out, f"Linux localhost {sh.device.get('kernel', '5.15.0-android')} #1 SMP PREEMPT {machine} Toybox\n")
    else:
        _out(out, "Linux\n")
    return 0


android.register(builtin)
