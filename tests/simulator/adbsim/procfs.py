"""The phone's processes: the profile's "processes" table as a /proc tree.

The table is written into the phone's working copy as /proc/<pid>/ (stat,
status, cmdline, environ, attr/current, attr/prev and cwd/exe links to phone
paths), so the pushed collector reads the phone's processes when that folder
is mounted over its /proc. The same table renders toolbox `ps -A` and, where
no mount namespace can be had, the collector's own `ps` listing.
"""

import json
import os
import posixpath
import re

STATES = {"R": "R (running)", "S": "S (sleeping)", "D": "D (disk sleep)", "T": "T (stopped)",
          "Z": "Z (zombie)", "I": "I (idle)"}

# Android's fixed ids for the users a process table shows (android_filesystem_config.h).
USERS = {"root": 0, "system": 1000, "radio": 1001, "bluetooth": 1002, "wifi": 1010,
         "media": 1013, "logd": 1036, "audioserver": 1041, "credstore": 1076, "shell": 2000,
         "nobody": 9999}

DEFAULT = [
    {"pid": 1, "user": "root", "cmdline": ["/system/bin/init", "second_stage"],
     "context": "u:r:init:s0"},
    {"pid": 2, "name": "kthreadd"},
    {"pid": 4242, "ppid": 1, "user": "shell", "cmdline": ["sh"], "context": "u:r:shell:s0"},
]


def uid_of(user):
    """The uid of an Android user name: fixed ids, u<N>_a<M> apps, u<N>_i<M> isolated."""
    if user in USERS:
        return USERS[user]
    app = re.fullmatch(r"u(\d+)_([ai])(\d+)", user)
    if app:
        return int(app[1]) * 100000 + (10000 if app[2] == "a" else 90000) + int(app[3])
    raise ValueError(f"unknown user {user!r} in processes: give \"uid\"")


def comm_of(name):
    """The kernel's 15-character task name, cut as Android's runtime cuts app names."""
    if len(name) > 15 and "." in name and "@" not in name:
        return name[-15:]
    return name[:15]


def entries(table):
    """The table with every default filled in, sorted by pid."""
    contexts = {}
    result = []
    for raw in table:
        p = dict(raw)
        p.setdefault("ppid", 0)
        p.setdefault("cmdline", [])
        kernel = not p["cmdline"]
        p.setdefault("user", "root")
        p.setdefault("uid", uid_of(p["user"]))
        if "name" not in p:
            p["name"] = comm_of(posixpath.basename(p["cmdline"][0]))
        p.setdefault("state", "S")
        p.setdefault("pgroup", 0 if kernel else p["pid"])
        p.setdefault("session", 0 if kernel else p["pid"])
        p.setdefault("priority", 20)
        p.setdefault("utime", 0)
        p.setdefault("stime", 0)
        p.setdefault("context", "u:r:kernel:s0")
        env = p.get("env")
        p["env"] = [f"{k}={v}" for k, v in env.items()] if isinstance(env, dict) else list(env or [])
        contexts[p["pid"]] = p["context"]
        result.append(p)
    by_pid = {p["pid"]: p for p in result}
    for p in result:
        # A process leaves its parent's domain when it starts: that is its previous one.
        p.setdefault("prev", contexts.get(p["ppid"], p["context"]))
        p.setdefault("exe", _exe_of(p, by_pid))
    return sorted(result, key=lambda p: p["pid"])


def _exe_of(p, by_pid, seen=()):
    """The /proc/<pid>/exe target: an absolute cmdline[0]; for an app forked by a
    zygote (whose exe is app_process*), the zygote's own executable, as fork
    without exec keeps it; none for kernel threads and anything else."""
    if "exe" in p:
        return p["exe"]
    if not p["cmdline"]:
        return None
    if p["cmdline"][0].startswith("/"):
        return p["cmdline"][0]
    parent = by_pid.get(p["ppid"])
    if parent is None or parent["pid"] in seen or not parent["cmdline"]:
        return None
    exe = _exe_of(parent, by_pid, seen + (p["pid"],))
    if exe and posixpath.basename(exe).startswith("app_process"):
        return exe
    return None


def _nul_list(items):
    return "".join(item + "\0" for item in items).encode("utf-8", "surrogateescape")


def _stat_line(p):
    kernel = not p["cmdline"]
    fields = [p["pid"], f"({p['name']})", p["state"], p["ppid"], p["pgroup"], p["session"],
              0, -1, 0x208040 if kernel else 0x400100, 0, 0, 0, 0, p["utime"], p["stime"], 0, 0,
              p["priority"], p["priority"] - 20 if 0 <= p["priority"] < 40 else 0, 1, 0,
              p.get("start", 0), 0 if kernel else 10830380 * 1024, 0 if kernel else 1020]
    fields += [0] * (52 - len(fields))
    return " ".join(str(f) for f in fields) + "\n"


def _status(p):
    ids = "\t".join([str(p["uid"])] * 4)
    return (f"Name:\t{p['name']}\nUmask:\t0000\nState:\t{STATES.get(p['state'], p['state'])}\n"
            f"Tgid:\t{p['pid']}\nPid:\t{p['pid']}\nPPid:\t{p['ppid']}\n"
            f"Uid:\t{ids}\nGid:\t{ids}\n")


def write_tree(proc_dir, table):
    """Writes /proc/<pid>/ for every process of the table into proc_dir."""
    for p in entries(table):
        folder = os.path.join(proc_dir, str(p["pid"]))
        os.makedirs(os.path.join(folder, "attr"), exist_ok=True)
        files = {"stat": _stat_line(p).encode(), "status": _status(p).encode(),
                 "cmdline": _nul_list(p["cmdline"]), "environ": _nul_list(p["env"]),
                 "attr/current": p["context"].encode() + b"\0",
                 "attr/prev": p["prev"].encode() + b"\0"}
        for name, content in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
        for name in ("cwd", "exe"):
            target = p.get(name)
            if target is not None:
                # Phone paths: read as links of the phone, they resolve inside its root.
                os.symlink(target, os.path.join(folder, name))


def _trimmed(items):
    parts = [s.strip(" \t\n\v\f\r") for s in items]
    parts = [s for s in parts if s]
    return parts or None


def collector_listing(table, ticks_per_second):
    """What the collector's `ps` prints for this table: one compact JSON array."""
    rows = []
    for p in entries(table):
        rows.append({
            "pid": p["pid"], "uid": p["uid"], "ppid": p["ppid"], "pgroup": p["pgroup"],
            "psid": p["session"], "filename": f"({p['name']})",
            "priority": max(p["priority"] + 100, 0), "state": p["state"][:1],
            "user_time": p["utime"] // ticks_per_second,
            "kernel_time": p["stime"] // ticks_per_second, "path": p["exe"] or "",
            "context": p["context"].strip("\0\n").replace("\0", " "),
            "previous_context": p["prev"].strip("\0\n").replace("\0", " "),
            "command_line": _trimmed(p["cmdline"]), "env": _trimmed(p["env"]),
            "cwd": p.get("cwd", ""),
        })
    if not rows:
        return "null\n"
    return json.dumps(rows, separators=(",", ":"), ensure_ascii=False) + "\n"


def toolbox_listing(table):
    """What toybox `ps -A` prints for this table."""
    lines = ["USER            PID   PPID        VSZ    RSS WCHAN            ADDR S NAME"]
    for p in entries(table):
        kernel = not p["cmdline"]
        name = f"[{p['name']}]" if kernel else posixpath.basename(p["cmdline"][0])
        vsz, rss = (0, 0) if kernel else (p.get("vsz", 10830380), p.get("rss", 4080))
        lines.append(f"{p['user']:<12}{p['pid']:>7}{p['ppid']:>7}{vsz:>11}{rss:>7} "
                     f"0                   0 {p['state']} {name}")
    return "\n".join(lines) + "\n"
