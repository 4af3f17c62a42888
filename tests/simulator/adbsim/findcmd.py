"""The phone's find: the subset of options tools send, over the phone root.

Supported: several start paths, -maxdepth, -mindepth, -type f|d|l, -name,
-print and -printf with %T@ %m %s %u %g %p %f %h %y %% and \\n \\t \\\\
escapes (unknown, as on old toolbox phones, when the profile sets
"find_printf": false). Walk order is depth first, names in byte order. A start path
that is a symbolic link is not followed unless it ends with "/", as on a
phone where `find /sdcard` prints only the link.
"""

import fnmatch
import posixpath
import stat

from .phonefs import PhoneError

TYPES = {"f": stat.S_ISREG, "d": stat.S_ISDIR, "l": stat.S_ISLNK}


def _out(stream, text):
    stream.write(text.encode("utf-8", "surrogateescape"))


def _type_letter(mode):
    for letter, test in (("d", stat.S_ISDIR), ("l", stat.S_ISLNK), ("f", stat.S_ISREG),
                         ("p", stat.S_ISFIFO), ("s", stat.S_ISSOCK), ("c", stat.S_ISCHR),
                         ("b", stat.S_ISBLK)):
        if test(mode):
            return letter
    return "U"


def render(fmt, sh, shown, resolved, st):
    out = []
    i = 0
    while i < len(fmt):
        c = fmt[i]
        if c == "\\" and i + 1 < len(fmt):
            out.append({"n": "\n", "t": "\t", "\\": "\\", "0": "\0"}.get(fmt[i + 1], "\\" + fmt[i + 1]))
            i += 2
            continue
        if c == "%" and i + 1 < len(fmt):
            d = fmt[i + 1]
            if d == "T" and fmt[i + 2:i + 3] == "@":
                ns = st.st_mtime_ns
                out.append(f"{ns // 1_000_000_000}.{ns % 1_000_000_000:09d}0")
                i += 3
                continue
            user, group = sh.fs.owner(resolved)
            value = {"m": f"{stat.S_IMODE(st.st_mode):o}", "s": str(st.st_size), "u": user,
                     "g": group, "p": shown, "f": posixpath.basename(shown.rstrip("/")) or "/",
                     "h": posixpath.dirname(shown) or ".", "y": _type_letter(st.st_mode),
                     "%": "%"}.get(d)
            if value is None:
                raise ValueError(f"bad -printf format %{d}")
            out.append(value)
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def find(sh, argv, stdin, out, err):
    args = argv[1:]
    starts = []
    while args and not args[0].startswith("-") and args[0] not in ("(", "!"):
        starts.append(args.pop(0))
    starts = starts or ["."]
    maxdepth, mindepth, kind, name, fmt = None, 0, None, None, None
    while args:
        option = args.pop(0)
        if option in ("-maxdepth", "-mindepth", "-type", "-name", "-printf") and not args:
            _out(err, f"find: '{option}' needs 1 arg\n")
            return 1
        if option == "-maxdepth":
            maxdepth = int(args.pop(0))
        elif option == "-mindepth":
            mindepth = int(args.pop(0))
        elif option == "-type":
            kind = args.pop(0)
            if kind not in TYPES:
                _out(err, f"find: bad -type '{kind}'\n")
                return 1
        elif option == "-name":
            name = args.pop(0)
        elif option == "-printf" and sh.device.get("find_printf", True):
            fmt = args.pop(0)
        elif option == "-print":
            fmt = None
        else:
            _out(err, f"find: Unknown option '{option}'\n")
            return 1
    status = 0

    def emit(shown, resolved, st, depth):
        if depth < mindepth:
            return
        if kind and not TYPES[kind](st.st_mode):
            return
        if name and not fnmatch.fnmatchcase(posixpath.basename(shown.rstrip("/")) or "/", name):
            return
        _out(out, render(fmt, sh, shown, resolved, st) if fmt is not None else shown + "\n")

    def walk(shown, resolved, st, depth):
        nonlocal status
        emit(shown, resolved, st, depth)
        if not stat.S_ISDIR(st.st_mode) or (maxdepth is not None and depth >= maxdepth):
            return
        try:
            _, names = sh.fs.listdir(resolved)
        except PhoneError as e:
            _out(err, f"find: '{shown}': {e.strerror}\n")
            status = 1
            return
        for child in names:
            child_shown = shown + child if shown.endswith("/") else shown + "/" + child
            child_resolved = posixpath.join(resolved, child)
            try:
                _, child_st = sh.fs.lstat(child_resolved)
            except PhoneError as e:
                _out(err, f"find: '{child_shown}': {e.strerror}\n")
                status = 1
                continue
            walk(child_shown, child_resolved, child_st, depth + 1)

    for start in starts:
        try:
            if start.endswith("/"):
                resolved, st = sh.fs.stat(start, sh.cwd)
            else:
                resolved, st = sh.fs.lstat(start, sh.cwd)
        except PhoneError as e:
            _out(err, f"find: '{start}': {e.strerror}\n")
            status = 1
            continue
        try:
            walk(start, resolved, st, 0)
        except ValueError as e:
            _out(err, f"find: {e}\n")
            return 1
    return status
