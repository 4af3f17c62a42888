"""The real adb client in front of a simulated phone, kept apart from everything else.

`RealPhone` starts bin/adbd on a free loopback port and gives the real adb
an environment of its own: its own server port (ANDROID_ADB_SERVER_PORT),
its own HOME (the server's key) and TMPDIR (the server's log), no mDNS. It
always ends that server, so a run never meets another run's server or a
user's.
"""

import ctypes
import fcntl
import json
import os
import random
import signal
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.dirname(HERE)
ADBD = os.path.join(SIMULATOR, "bin", "adbd")
STAND_IN = os.path.join(SIMULATOR, "bin", "adb")
START_TIMEOUT = 120
PR_SET_PDEATHSIG = 1


def _end_with_parent():
    """In the phone's process before it runs: SIGTERM when the test that
    started it dies, so a test killed before its clean-up (a timeout, a
    signal) leaves no phone behind. The signal comes when the starting
    thread ends: start phones from the thread that stops them."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def find_real_adb(path=None):
    """The first `adb` on PATH that is not the stand-in, or None."""
    for folder in (path if path is not None else os.environ.get("PATH", "")).split(os.pathsep):
        candidate = os.path.join(folder or ".", "adb")
        if not (os.path.isfile(candidate) and os.access(candidate, os.X_OK)):
            continue
        if os.path.realpath(candidate) == os.path.realpath(STAND_IN):
            continue
        return candidate
    return None


def port_candidates():
    """Ports for phones and adb servers: below the kernel's ephemeral range,
    so that no socket bound to port 0 and no outgoing connection takes one
    between its choice and its use; never adb's own 5037 nor the emulator
    ports 5555-5585."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            low, high = (int(n) for n in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    ports = [p for p in range(10000, low) if p != 5037 and not 5555 <= p <= 5585]
    return ports or list(range(low, high + 1))


def bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def reserve_port():
    """A free loopback port and the open lock file that reserves it.

    Every RealPhone of every test holds the locks of its two ports (files in
    the temporary folder, locked with flock) until it stops, so tests that run
    at the same time never choose the same port, and the server of a phone
    that was unplugged never finds another test's phone at its address; the
    locks go with the process."""
    folder = os.path.join(tempfile.gettempdir(), "tarnwick-adb-ports")
    os.makedirs(folder, exist_ok=True)
    candidates = port_candidates()
    chooser = random.SystemRandom()
    for _ in range(1000):
        port = chooser.choice(candidates)
        fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if bindable(port):
            return port, fd
        os.close(fd)
    raise RuntimeError("no free loopback port")


class RealPhone:
    """A simulated phone behind the real adb; use as a context manager."""

    def __init__(self, folder, profile, adb=None, state=None, serial=None, server=None):
        """`server`, another RealPhone, shares its adb server (its port) with this
        phone: two phones on one server, as on a workstation with several
        phones attached."""
        self.folder = os.path.abspath(folder)
        self.profile = profile
        self.adb_path = adb or find_real_adb()
        if self.adb_path is None:
            raise FileNotFoundError("no real adb on PATH")
        self.state = state or os.path.join(self.folder, "state")
        self.log = os.path.join(self.folder, "adbd.jsonl")
        self.serial = serial
        self.home = os.path.join(self.folder, "home")
        if server is not None:
            self.server_port, self.server_port_lock = server.server_port, None
        else:
            self.server_port, self.server_port_lock = reserve_port()
        self.process = None
        self.port, self.port_lock = reserve_port()
        self.stopped = False

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def env(self, base=None):
        """The environment for the real adb and for programs that run it."""
        env = {k: v for k, v in (os.environ if base is None else base).items()
               if not k.startswith(("TARNWICK_SIM_", "ANDROID_", "ADB_"))}
        env.update({
            "PATH": os.path.dirname(self.adb_path) + os.pathsep + "/usr/bin:/bin",
            "HOME": self.home,
            "TMPDIR": self.folder,
            "ANDROID_ADB_SERVER_PORT": str(self.server_port),
            "ADB_MDNS": "0",
            "ADB_MDNS_OPENSCREEN": "0",
        })
        return env

    def start(self):
        os.makedirs(self.home, exist_ok=True)
        command = [ADBD, "--profile", self.profile, "--state", self.state, "--log", self.log,
                   "--port", str(self.port)]
        if self.serial:
            command += ["--serial", self.serial]
        errors = open(os.path.join(self.folder, "adbd.err"), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=errors, preexec_fn=_end_with_parent)
        errors.close()
        line = self.process.stdout.readline()
        if not line.strip().isdigit():
            self.process.wait(START_TIMEOUT)
            raise RuntimeError(f"adbd did not start: {self.errors()}")
        return self

    def errors(self):
        with open(os.path.join(self.folder, "adbd.err"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def adb(self, *args, stdin=b"", cwd=None, timeout=120):
        return subprocess.run([self.adb_path, *args], input=stdin, capture_output=True,
                              cwd=cwd or self.folder, env=self.env(), timeout=timeout)

    def connect(self):
        """adb connect, then waits until the phone is listed as a device."""
        done = self.adb("connect", self.address)
        if f"connected to {self.address}".encode() not in done.stdout:
            raise RuntimeError(f"adb connect failed: {done.stdout!r} {done.stderr!r}")
        self.adb("-s", self.address, "wait-for-device", timeout=START_TIMEOUT)
        return done

    def unplug(self):
        """The phone goes away (the cable is pulled); the adb server stays."""
        if self.process is not None:
            self.process.kill()
            self.process.wait()

    def stop(self):
        """Ends the adb server of this phone, then the phone; once."""
        if self.stopped:
            return
        self.stopped = True
        if self.adb_path is not None:
            try:
                self.adb("kill-server", cwd="/", timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                pass
            for pid in self.server_pids():
                # kill-server failed: end this phone's server by its id.
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None:
            self.process.stdout.close()
            self.process = None
        # The server and the phone are gone: other phones may take their ports.
        if self.server_port_lock is not None:
            os.close(self.server_port_lock)
        os.close(self.port_lock)

    def server_pids(self):
        """Ids of the adb server that listens on this phone's server port."""
        marker = f"tcp:{self.server_port}".encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if b"fork-server" in argv and marker in argv:
                pids.append(int(entry))
        return pids

    def events(self, kind=None):
        """What the client asked for, as logged by the phone."""
        try:
            with open(self.log, encoding="utf-8") as f:
                events = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [e for e in events if kind is None or e["event"] == kind]

    def wait_for_events(self, kind, timeout=20):
        """The events of one kind, once there is at least one; [] after the timeout.

        The phone logs some events on its own threads after the client has
        already finished (a connection it dropped is seen ending later)."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.events(kind)
            if found or time.monotonic() >= deadline:
                return found
            time.sleep(0.05)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()
