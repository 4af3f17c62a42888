"""One acquisition by the tarnwick executable, through the real adb, of a simulated phone.

    <dir>/program/tarnwick   a copy of the executable (key.txt and archives beside it)
    <dir>/work               its working folder (the acquisition folder lands here)
    <dir>/state, adbd.*      the simulated phone (tests/simulator/bin/adbd)
    <dir>/home, adb.*.log    the adb server's own home and log

The tool is started with `-connect 127.0.0.1:PORT`, as for a phone on the
network. Menus are answered through standard input as they appear: the
non-terminal menu prints "Label:", numbered items and "Enter a number (1-N): "
and reads one line.
"""

import os
import re
import select
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SIMULATOR = os.path.join(SOURCE, "tests", "simulator")
sys.path.insert(0, SIMULATOR)

from adbsim.realadb import RealPhone, find_real_adb  # noqa: E402,F401

PROFILES = os.path.join(SIMULATOR, "profiles")
MENU = re.compile(r"(?m)^([^\n]*):\n((?:  \d+\) [^\n]*\n)+)Enter a number \(1-(\d+)\): ")
FINAL_PROMPT = "Press Enter to finish ..."
# The investigator's answers, by menu label.
ANSWERS = {
    "Backup": "Everything",
    "Download": "All",
    "Remove": "No",
    "Intrusion Logs": "Yes",
}


def converse(child, answers=None, triggers=(), timeout=600, echo=None):
    """Talks to a running tarnwick until it exits; returns a Result.

    `answers` maps a menu label to the item text to choose (default ANSWERS;
    a menu not in it gets its first item, as Enter would). `triggers` are
    (regex, action) pairs: the action runs once when the output first
    matches; a place for interrupts and a phone that goes away mid-run.
    `echo`, a binary stream, gets the output as it comes.
    """
    answers = ANSWERS if answers is None else answers
    out, err = bytearray(), bytearray()
    menus = []
    pending = list(triggers)
    scanned = 0
    final_answered = False
    deadline = time.monotonic() + timeout
    streams = {child.stdout.fileno(): out, child.stderr.fileno(): err}
    while streams:
        left = deadline - time.monotonic()
        if left <= 0:
            child.kill()
            child.wait()
            raise TimeoutError(f"tarnwick did not end within {timeout}s; output so far:\n"
                               + out.decode("utf-8", "replace"))
        ready, _, _ = select.select(list(streams), [], [], min(left, 1.0))
        for fd in ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                del streams[fd]
                continue
            streams[fd] += chunk
            if echo is not None:
                echo.write(chunk)
                echo.flush()
        text = out.decode("utf-8", "replace")
        for match in MENU.finditer(text, scanned):
            items = [re.sub(r"^  \d+\) ", "", line) for line in match.group(2).splitlines()]
            menu = Menu(match.group(1), items)
            menu.answer = answers.get(menu.label, items[0])
            menus.append(menu)
            _say(child, menu.answer + "\n", echo)
            scanned = match.end()
        for trigger in list(pending):
            if re.search(trigger[0], text):
                pending.remove(trigger)
                trigger[1]()
        if not final_answered and FINAL_PROMPT in text[scanned:]:
            final_answered = True
            _say(child, "\n", echo)
            child.stdin.close()
    status = child.wait()
    for stream in (child.stdin, child.stdout, child.stderr):
        stream.close()
    return Result(status, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), menus)


def _say(child, line, echo):
    if echo is not None:
        echo.write(line.rstrip("\n").encode())  # the tool itself ends the line
    try:
        child.stdin.write(line.encode())
        child.stdin.flush()
    except (BrokenPipeError, ValueError):
        pass


def tarnwick_executable():
    return os.environ.get("TARNWICK_EXE") or os.path.join(SOURCE, "build", "tarnwick")


class Menu:
    def __init__(self, label, items):
        self.label = label
        self.items = items
        self.answer = None


class Result:
    def __init__(self, status, out, err, menus):
        self.status = status
        self.out = out
        self.err = err
        self.menus = menus

    def answered(self):
        return {m.label: m.answer for m in self.menus}


class Acquisition:
    """A folder of its own with the phone, the program and its working folder."""

    def __init__(self, folder, profile="pixel.json", executable=None, server=None):
        self.folder = folder
        self.program_dir = os.path.join(folder, "program")
        self.work_dir = os.path.join(folder, "work")
        os.makedirs(self.program_dir)
        os.makedirs(self.work_dir)
        self.exe = os.path.join(self.program_dir, "tarnwick")
        shutil.copy2(executable or tarnwick_executable(), self.exe)
        self.phone = RealPhone(folder, os.path.join(PROFILES, profile), server=server)

    def write_key(self):
        """A key.txt beside the program; returns the identity for `age -d -i`."""
        identity = os.path.join(self.folder, "identity.txt")
        subprocess.run(["age-keygen", "-o", identity], check=True, capture_output=True)
        public = subprocess.run(["age-keygen", "-y", identity], check=True, capture_output=True).stdout
        with open(os.path.join(self.program_dir, "key.txt"), "wb") as f:
            f.write(public)
        return identity

    def modules(self):
        """The registered modules, in run order, as `tarnwick -list` prints them."""
        done = subprocess.run([self.exe, "-list"], capture_output=True, stdin=subprocess.DEVNULL,
                              cwd=self.work_dir, env=self.phone.env(), timeout=60)
        text = done.stdout.decode("utf-8", "replace")
        listed = text.split("List of modules:\n", 1)[-1]
        return [line[2:] for line in listed.splitlines() if line.startswith("- ")]

    def run(self, args, answers=None, triggers=(), timeout=600):
        """Runs the tool with `-connect` until it exits; returns a Result (see converse)."""
        self.child = subprocess.Popen([self.exe, "-connect", self.phone.address, *args], cwd=self.work_dir,
                                      env=self.phone.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
        return converse(self.child, answers, [(regex, lambda action=action: action(self))
                                              for regex, action in triggers], timeout)

    def acquisition_folder(self):
        folders = [e.path for e in os.scandir(self.work_dir) if e.is_dir()]
        return folders[0] if len(folders) == 1 else None

    def archives(self):
        return sorted(e.path for e in os.scandir(self.program_dir) if e.name.endswith(".zip.age"))


def main(argv):
    """`acquire.py COMMAND...`: runs tarnwick, answering its menus as ANSWERS says."""
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    result = converse(child, echo=sys.stdout.buffer, timeout=3600)
    sys.stderr.write(result.err)
    return result.status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
