"""Android's own commands: getprop, settings, pm, logcat, dumpsys, ps, ...

What they print comes from the profile; where a profile says nothing they
print a small plausible answer, so that a short profile still behaves like a
phone. Any line can be replaced wholesale through the profile's command table.
"""

import io
import tarfile
import time
import zipfile

from . import procfs
from .phonefs import PhoneError

SHELL_ID = ("uid=2000(shell) gid=2000(shell) groups=2000(shell),1004(input),1007(log),"
            "1011(adb),1015(sdcard_rw),1028(sdcard_r),1078(ext_data_rw),1079(ext_obb_rw),"
            "3001(net_bt_admin),3002(net_bt),3003(inet),3006(net_bw_stats),3009(readproc),"
            "3011(uhid),3012(readtracefs) context=u:r:shell:s0")

# Tools that a real phone's /system/bin provides through toybox, so `which`
# finds them even when the phone root carries no file for them.
TOYBOX = {"cat", "chmod", "echo", "env", "find", "id", "ls", "md5sum", "mkdir", "mount", "ps",
          "rm", "sha1sum", "sha256sum", "sha512sum", "sleep", "test", "touch", "uname", "which",
          "whoami", "getprop", "getenforce", "settings", "cmd", "pm", "am", "dumpsys", "service",
          "logcat", "bugreportz", "bu", "sh", "printenv", "pwd", "date"}

DEFAULT_SERVICES = [
    ("activity", "android.app.IActivityManager"),
    ("package", "android.content.pm.IPackageManager"),
    ("settings", ""),
    ("window", "android.view.IWindowManager"),
]


def _out(stream, text):
    stream.write(text.encode("utf-8", "surrogateescape"))


def _respond(sh, response_text, out, err):
    response = sh.device.response(response_text)
    out.write(response.stdout)
    err.write(response.stderr)
    return response.exit


def getprop(sh, argv, stdin, out, err):
    props = sh.device.properties
    if len(argv) == 1:
        for name in sorted(props):
            _out(out, f"[{name}]: [{props[name]}]\n")
        return 0
    value = props.get(argv[1], argv[2] if len(argv) > 2 else "")
    _out(out, value + "\n")
    return 0


def getenforce(sh, argv, stdin, out, err):
    _out(out, sh.device.get("selinux", "Enforcing") + "\n")
    return 0


def date(sh, argv, stdin, out, err):
    """toybox date, reading only: `date` and `date +FORMAT` (%s, %N and strftime's).

    The phone's clock is the host's plus the profile's `clock.offset` seconds;
    `clock.nanoseconds: false` is an old date without %N, which prints "%N";
    `clock.delay` seconds pass before it reads the clock (a phone slow to answer).
    """
    clock = sh.device.get("clock", {})
    if clock.get("delay"):
        time.sleep(float(clock["delay"]))
    now = time.time() + float(clock.get("offset", 0))
    if len(argv) == 1:
        _out(out, time.strftime("%a %b %e %H:%M:%S %Z %Y", time.gmtime(now)) + "\n")
        return 0
    if len(argv) != 2 or not argv[1].startswith("+"):
        _out(err, "date: phone simulator: only date and date +FORMAT\n")
        return 1
    fmt = argv[1][1:]
    seconds = int(now // 1)
    nanos = "%N" if clock.get("nanoseconds", True) is False else f"{int((now - seconds) * 1e9):09d}"
    fmt = fmt.replace("%s", str(seconds)).replace("%N", nanos)
    _out(out, time.strftime(fmt, time.gmtime(now)) + "\n")
    return 0


def settings(sh, argv, stdin, out, err):
    """settings list|get|put NAMESPACE ...; cmd settings takes the same words."""
    tables = sh.device.get("settings", {})
    args = argv[1:]
    if args and args[0] == "--user":
        args = args[2:]
    if len(args) < 2 or args[1] not in ("system", "secure", "global"):
        _out(err, "Invalid command: " + " ".join(args) + "\n")
        return 255
    verb, table = args[0], tables.get(args[1], {})
    if verb == "list":
        for name in sorted(table):
            _out(out, f"{name}={table[name]}\n")
        return 0
    if verb == "get" and len(args) >= 3:
        value = table.get(args[2])
        _out(out, ("null" if value is None else str(value)) + "\n")
        return 0
    _out(err, "Invalid command: " + " ".join(args) + "\n")
    return 255


def cmd(sh, argv, stdin, out, err):
    if len(argv) >= 2 and argv[1] == "settings":
        return settings(sh, ["settings"] + argv[2:], stdin, out, err)
    if len(argv) >= 2 and argv[1] == "package":
        return pm(sh, ["pm"] + argv[2:], stdin, out, err)
    if len(argv) == 1:
        return 0
    _out(err, f"cmd: Can't find service: {argv[1]}\n")
    return 20


def pm(sh, argv, stdin, out, err):
    """pm list packages|users, pm path. The profile's "users" (default: the owner
    alone) are listed as `pm list users` prints them; a package belongs to the
    users its "users" names (default: user 0), and `--user N` lists those of N."""
    packages = sh.device.get("packages", [])
    users = sh.device.get("users", [{"id": 0, "name": "Owner", "flags": "c13"}])
    args = argv[1:]
    if args[:2] == ["list", "users"]:
        _out(out, "Users:\n")
        for user in users:
            _out(out, "\tUserInfo{%d:%s:%s} running\n" % (user["id"], user["name"], user.get("flags", "0")))
        return 0
    if args[:2] == ["list", "packages"]:
        flags = args[2:]
        user = 0
        if "--user" in flags:
            at = flags.index("--user")
            value = flags[at + 1] if at + 1 < len(flags) else ""
            if not value.isdigit() or int(value) not in [u["id"] for u in users]:
                _out(err, f"Error: user {value} does not exist\n" if value.isdigit() else
                     "Error: no user id given\n")
                return 255
            user = int(value)
            flags = flags[:at] + flags[at + 2:]
        chosen = [p for p in packages if user in p.get("users", [0])]
        for flag, test in (("-d", lambda p: p.get("disabled")), ("-e", lambda p: not p.get("disabled")),
                           ("-s", lambda p: p.get("system")), ("-3", lambda p: not p.get("system"))):
            if flag in flags:
                chosen = [p for p in chosen if test(p)]
        for p in chosen:
            line = "package:" + p["name"]
            if "-i" in flags:
                line += "  installer=" + str(p.get("installer", "null"))
            if "-U" in flags:
                line += " uid:" + str(p.get("uid", 10000))
            _out(out, line + "\n")
        return 0
    if len(args) == 2 and args[0] == "path":
        for p in packages:
            if p["name"] == args[1]:
                for path in p.get("files", []):
                    _out(out, "package:" + path + "\n")
                return 0
        return 1
    _out(err, "Unknown command: " + " ".join(args) + "\n")
    return 1


def service(sh, argv, stdin, out, err):
    if argv[1:] == ["list"]:
        services = sh.device.get("services", [list(s) for s in DEFAULT_SERVICES])
        _out(out, f"Found {len(services)} services:\n")
        for i, (name, interface) in enumerate(services):
            _out(out, f"{i}\t{name}: [{interface}]\n")
        return 0
    if len(argv) == 3 and argv[1] == "check":
        _out(out, f"Service {argv[2]}: found\n")
        return 0
    _out(err, "Usage: service [-h|-?]\n       service list\n       service check SERVICE\n")
    return 0


# What the kernel's /proc/uptime holds when a profile names no boot time: a
# phone up for three days.
DEFAULT_UPTIME_SECONDS = 273640.52


def proc_uptime(sh):
    """/proc/uptime: seconds since boot and the idle seconds of all CPUs. The
    profile's "boot_time" (Unix seconds) fixes the boot; "uptime": false is a
    kernel that hides the file."""
    boot = sh.device.get("boot_time")
    up = time.time() - float(boot) if boot is not None else DEFAULT_UPTIME_SECONDS
    return f"{up:.2f} {up * 6.3:.2f}\n"


# dumpsys battery of Android 14, for a profile's "battery" (level, status as
# BatteryManager numbers, ac/usb/wireless powered).
def battery_dump(battery):
    level = battery.get("level", 81)
    return ("Current Battery Service state:\n"
            f"  AC powered: {str(battery.get('ac', False)).lower()}\n"
            f"  USB powered: {str(battery.get('usb', True)).lower()}\n"
            f"  Wireless powered: {str(battery.get('wireless', False)).lower()}\n"
            "  Dock powered: false\n"
            "  Max charging current: 500000\n"
            "  Max charging voltage: 5000000\n"
            "  Charge counter: 3215000\n"
            f"  status: {battery.get('status', 2)}\n"
            "  health: 2\n"
            "  present: true\n"
            f"  level: {level}\n"
            "  scale: 100\n"
            "  voltage: 4211\n"
            "  temperature: 287\n"
            "  technology: Li-ion\n"
            "  Charging state: 1\n"
            "  Charging policy: 1\n"
            "  Capacity level: -1\n")


def dumpsys(sh, argv, stdin, out, err):
    services = sh.device.get("services", [list(s) for s in DEFAULT_SERVICES])
    if argv[1:] == ["battery"]:
        _out(out, battery_dump(sh.device.get("battery", {})))
        return 0
    if len(argv) == 1:
        _out(out, "Currently running services:\n")
        for name, _ in services:
            _out(out, f"  {name}\n")
        for name, _ in services:
            _out(out, "-" * 79 + f"\nDUMP OF SERVICE {name}:\n")
        return 0
    _out(out, f"DUMP OF SERVICE {argv[1]}:\n")
    return 0


def ps(sh, argv, stdin, out, err):
    _out(out, procfs.toolbox_listing(sh.device.get("processes", procfs.DEFAULT)))
    return 0


def logcat(sh, argv, stdin, out, err):
    """logcat -d dumps the "dump" log, -L the "previous" one."""
    logs = sh.device.get("logcat", {})
    if "-L" in argv[1:]:
        response_text = logs.get("previous", "")
    elif "-d" in argv[1:]:
        response_text = logs.get("dump", "--------- beginning of main\n")
    else:
        _out(err, "phone simulator: logcat would follow the log for ever; use -d\n")
        return 2
    return _respond(sh, response_text, out, err)


def mount(sh, argv, stdin, out, err):
    if len(argv) > 1:
        _out(err, "mount: permission denied (are you root?)\n")
        return 1
    try:
        table = sh.fs.read("/proc/mounts").decode("utf-8", "surrogateescape")
    except PhoneError:
        return 0
    for line in table.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            _out(out, f"{fields[0]} on {fields[1]} type {fields[2]} ({fields[3]})\n")
    return 0


def am(sh, argv, stdin, out, err):
    if len(argv) >= 4 and argv[1] == "start" and argv[2] == "-n":
        component = argv[3]
        known = sh.device.get("activities")
        if known is not None and component not in known:
            _out(out, f"Starting: Intent {{ cmp={component} }}\n")
            _out(err, f"Error type 3\nError: Activity class {{{component}}} does not exist.\n")
            return 0
        _out(out, f"Starting: Intent {{ cmp={component} }}\n")
        return 0
    _out(err, "phone simulator: am supports only start -n COMPONENT\n")
    return 1


def bugreport_zip(sh):
    """The name and bytes of the zip that bugreportz leaves on the phone."""
    config = sh.device.get("bugreport", {})
    name = config.get("name", "bugreport-" + sh.device.properties.get("ro.product.device", "generic")
                      + "-UQ1A.240205.004-2024-03-01-09-41-07")
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("version.txt", "2.0")
        z.writestr("main_entry.txt", name + ".txt")
        z.writestr(name + ".txt", config.get("text", "== dumpstate: 2024-03-01 09:41:07\n"))
    return name, buffer.getvalue()


def bugreportz(sh, argv, stdin, out, err):
    config = sh.device.get("bugreport", {})
    if "-v" in argv:
        _out(err, "bugreportz 1.1\n")
        return 0
    if config.get("delay"):
        time.sleep(float(config["delay"]))
    if "fail" in config:
        _out(out, "FAIL:" + config["fail"] + "\n")
        return 0
    name, data = bugreport_zip(sh)
    path = "/bugreports/" + name + ".zip"
    sh.fs.makedirs("/bugreports")
    sh.fs.write(path, data)
    if "-p" in argv:
        _out(out, f"BEGIN:{path}\nPROGRESS:50/100\nPROGRESS:100/100\n")
    _out(out, "OK:" + path + "\n")
    return 0


def backup_bytes(sh):
    """The backup a phone sends once its user agreed: from the profile, or a small one.

    The small one is what `bu backup -nocompress` sends for the SMS store: the
    header, then a tar holding the app's manifest and database. A phone
    whose user does not confirm sends the header alone (profile
    backup-unconfirmed.json)."""
    config = sh.device.get("backup", {})
    if any(k in config for k in ("stdout", "stdout_file", "stdout_b64")):
        return sh.device.response(config).stdout
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, data in (("apps/com.android.providers.telephony/_manifest", b"1\n34\n"),
                           ("apps/com.android.providers.telephony/db/mmssms.db", b"SQLite format 3\0" + b"\0" * 4080)):
            info = tarfile.TarInfo(name)
            info.size, info.mtime, info.mode = len(data), 1700000000, 0o600
            archive.addfile(info, io.BytesIO(data))
    return b"ANDROID BACKUP\n5\n0\nnone\n" + tar.getvalue()


def bu(sh, argv, stdin, out, err):
    if len(argv) < 2 or argv[1] != "backup":
        _out(err, "phone simulator: bu supports only backup\n")
        return 1
    config = sh.device.get("backup", {})
    if config.get("exit"):
        return _respond(sh, {k: v for k, v in config.items() if k.startswith("stderr") or k == "exit"},
                        out, err)
    out.write(backup_bytes(sh))
    return 0


def register(builtin):
    for names, func in (
            (("getprop",), getprop), (("getenforce",), getenforce), (("settings",), settings), (("date",), date),
            (("cmd",), cmd), (("pm",), pm), (("service",), service), (("dumpsys",), dumpsys),
            (("ps",), ps), (("logcat",), logcat), (("mount",), mount), (("am",), am),
            (("bugreportz",), bugreportz), (("bu",), bu)):
        builtin(*names)(func)
    from . import findcmd
    builtin("find")(findcmd.find)

