"""Runs one phone command line: expansion, redirections, && || ; and pipes.

Output is collected per stream; a redirection into a phone file is written
when its command ends. The profile's table of command lines is consulted
before the built-in commands, first for the whole line and then for every
simple command (its words after expansion, joined by single spaces).
"""

import fnmatch
import posixpath

from . import commands
from . import native
from . import staging
from .phonefs import PhoneError, normalize
from .shparse import SyntaxErr, Unsupported, parse

SHELL = "/system/bin/sh"


class Sink:
    """One output destination: the adb stream, a phone file or /dev/null."""

    def __init__(self, name=None, append=False):
        self.name = name
        self.append = append
        self.data = bytearray()

    def write(self, data):
        self.data += data


class Exit(Exception):
    def __init__(self, status):
        self.status = status


class Shell:
    def __init__(self, device, fs, state):
        self.device = device
        self.fs = fs
        self.state = state
        self.env = default_env()
        self.env.update(device.env)
        self.status = 0
        self.cwd = "/"
        self.stdout = Sink()
        self.stderr = Sink()

    # -- entry points -----------------------------------------------------

    def run_line(self, line):
        """Runs a whole line; returns (stdout, stderr, exit status)."""
        answer = self.table_lookup(line)
        if answer is not None:
            self.emit_response(answer, self.stdout, self.stderr)
            return bytes(self.stdout.data), bytes(self.stderr.data), self.status
        try:
            self.run_items(parse(line))
        except SyntaxErr as e:
            self.stderr.write(f"{SHELL}: {e}\n".encode())
            self.status = 2
        except Unsupported as e:
            self.stderr.write(f"{SHELL}: phone simulator: unsupported shell feature: {e}\n".encode())
            self.status = 2
        except Exit as e:
            self.status = e.status
        return bytes(self.stdout.data), bytes(self.stderr.data), self.status

    def run_items(self, items):
        for node, _background in items:
            self.run_and_or(node)

    def run_and_or(self, node):
        self.run_pipeline(node.first)
        for op, pipeline in node.rest:
            if (op == "&&") == (self.status == 0):
                self.run_pipeline(pipeline)

    def run_pipeline(self, pipeline):
        data = b""
        last = len(pipeline.commands) - 1
        for i, command in enumerate(pipeline.commands):
            out = self.stdout if i == last else Sink()
            self.run_simple(command, data, out)
            data = bytes(out.data)
        if pipeline.negate:
            self.status = 0 if self.status else 1

    # -- simple commands --------------------------------------------------

    def run_simple(self, command, stdin, out):
        fds = {1: out, 2: self.stderr}
        files = []
        for redirect in command.redirects:
            target = self.expand_word(redirect.target)
            if len(target) != 1:
                self.fail(f"{SHELL}: {' '.join(target) or 'redirection'}: ambiguous redirect\n", 1)
                return
            target = target[0]
            if redirect.op in (">&", "<&"):
                if target == "-":
                    fds[redirect.fd] = Sink("/dev/null")
                elif target.isdigit() and int(target) in fds:
                    fds[redirect.fd] = fds[int(target)]
                elif target.isdigit() and int(target) == 0:
                    continue
                else:
                    self.fail(f"{SHELL}: {target}: bad file descriptor\n", 1)
                    return
            elif redirect.op in ("<", "<>"):
                if redirect.fd != 0:
                    continue
                if target == "/dev/null":
                    stdin = b""
                    continue
                try:
                    stdin = self.fs.read(target, self.cwd)
                except PhoneError as e:
                    self.fail(f"{SHELL}: can't open {target}: {e.strerror}\n", 1)
                    return
            else:
                if target == "/dev/null":
                    fds[redirect.fd] = Sink("/dev/null")
                    continue
                sink = Sink(target, append=redirect.op == ">>")
                try:
                    if not sink.append:
                        self.fs.write(target, b"", cwd=self.cwd)
                    else:
                        self.fs.write(target, b"", append=True, cwd=self.cwd)
                except PhoneError as e:
                    self.fail(f"{SHELL}: can't create {target}: {e.strerror}\n", 1)
                    return
                files.append(sink)
                fds[redirect.fd] = sink
        argv = []
        for word in command.words:
            argv.extend(self.glob(self.expand_fields(word, split=True)))
        assignments = {name: "".join(self.expand_word(w)) for name, w in command.assignments}
        stdout, stderr = fds.get(1, Sink("/dev/null")), fds.get(2, Sink("/dev/null"))
        if not argv:
            self.env.update(assignments)
            self.status = 0
        else:
            self.status = self.dispatch(argv, stdin, stdout, stderr, assignments)
        for sink in files:
            try:
                self.fs.write(sink.name, bytes(sink.data), append=True, cwd=self.cwd)
            except PhoneError as e:
                self.stderr.write(f"{SHELL}: can't write {sink.name}: {e.strerror}\n".encode())

    def fail(self, message, status):
        self.stderr.write(message.encode())
        self.status = status

    def dispatch(self, argv, stdin, out, err, assignments):
        staging.on_command(self.device, self.fs, self.state, " ".join(argv))
        answer = self.table_lookup(" ".join(argv))
        if answer is not None:
            return self.emit_response(answer, out, err)
        name = argv[0]
        if "/" not in name:
            builtin = commands.BUILTINS.get(name)
            if builtin is not None:
                return self.call_builtin(builtin, argv, stdin, out, err)
            found = self.path_lookup(name)
            if found is None:
                err.write(f"{SHELL}: {name}: inaccessible or not found\n".encode())
                return 127
            return native.run(self, found, argv, stdin, out, err, assignments)
        resolved = normalize(name, self.cwd)
        builtin = commands.BUILTINS.get(posixpath.basename(resolved))
        if builtin is not None and native.is_placeholder(self.fs, resolved):
            return self.call_builtin(builtin, argv, stdin, out, err)
        return native.run(self, resolved, argv, stdin, out, err, assignments)

    def call_builtin(self, builtin, argv, stdin, out, err):
        try:
            status = builtin(self, argv, stdin, out, err)
        except PhoneError as e:
            err.write(f"{posixpath.basename(argv[0])}: {e.phone_path}: {e.strerror}\n".encode())
            status = 1
        return 0 if status is None else status

    def path_lookup(self, name):
        for folder in self.env.get("PATH", "").split(":"):
            if not folder:
                continue
            candidate = posixpath.join(folder, name)
            try:
                _, st = self.fs.stat(candidate)
            except PhoneError:
                continue
            if st.st_mode & 0o111 and not (st.st_mode & 0o170000 == 0o040000):
                return candidate
        return None

    # -- the profile's command table ---------------------------------------

    def table_lookup(self, key):
        table = self.device.get("commands", {})
        answer = table.get(key)
        if answer is None:
            for entry in self.device.get("command_patterns", []):
                if fnmatch.fnmatchcase(key, entry["pattern"]):
                    answer = entry
                    break
        if answer is None:
            return None
        if isinstance(answer, dict) and "responses" in answer:
            calls = self.state.count_call(self.device.serial, key)
            responses = answer["responses"]
            answer = responses[min(calls, len(responses)) - 1]
        return answer

    def emit_response(self, answer, out, err):
        response = self.device.response(answer)
        out.write(response.stdout)
        err.write(response.stderr)
        self.status = response.exit
        return response.exit

    # -- expansion --------------------------------------------------------

    def variable(self, name):
        if name == "?":
            return str(self.status)
        if name == "$":
            return "4242"
        if name == "#":
            return "0"
        if name == "0":
            return SHELL
        return self.env.get(name, "")

    def expand_word(self, parts, split=False):
        """Expands one word into texts (several when split applies)."""
        return ["".join(t for t, _ in f) for f in self.expand_fields(parts, split)]

    def expand_fields(self, parts, split=False):
        """Fields as lists of (text, quoted) pieces, for pathname expansion."""
        fields = [[]]
        has_quoted = False
        for kind, text, quoted in parts:
            value = text if kind == "lit" else self.variable(text)
            has_quoted = has_quoted or quoted
            if kind == "var" and not quoted and split:
                pieces = value.split()
                if not pieces:
                    continue
                if value[:1].isspace() and fields[-1]:
                    fields.append([])
                fields[-1].append((pieces[0], True))
                for piece in pieces[1:]:
                    fields.append([(piece, True)])
                if value[-1:].isspace():
                    fields.append([])
            else:
                fields[-1].append((value, quoted or kind == "var"))
        result = []
        for field in fields:
            if field or has_quoted:
                result.append(field)
        if not result and has_quoted:
            result = [[("", True)]]
        return result

    def glob(self, fields):
        """Pathname expansion of unquoted *, ? and [ against the phone."""
        out = []
        for field in fields:
            word = "".join(t for t, _ in field)
            if not any(not q and any(c in t for c in "*?[") for t, q in field):
                out.append(word)
                continue
            pattern = "".join(t if not q else "".join(f"[{c}]" if c in "*?[]" else c for c in t)
                              for t, q in field)
            matches = self.match_glob(pattern)
            out.extend(matches if matches else [word])
        return out

    def match_glob(self, pattern):
        absolute = pattern.startswith("/")
        parts = [p for p in pattern.split("/") if p]
        paths = ["/" if absolute else ""]
        for i, part in enumerate(parts):
            nxt = []
            for base in paths:
                folder = base or self.cwd
                if not any(c in part for c in "*?["):
                    nxt.append(posixpath.join(base, part) if base else part)
                    continue
                try:
                    _, names = self.fs.listdir(folder)
                except PhoneError:
                    continue
                for name in names:
                    if name.startswith(".") and not part.startswith("."):
                        continue
                    if fnmatch.fnmatchcase(name, part):
                        nxt.append(posixpath.join(base, name) if base else name)
            paths = nxt
        existing = []
        for path in paths:
            try:
                self.fs.lstat(path, self.cwd)
                existing.append(path)
            except PhoneError:
                pass
        return existing


def default_env():
    return {
        "PATH": "/product/bin:/apex/com.android.runtime/bin:/apex/com.android.art/bin:"
                "/system_ext/bin:/system/bin:/system/xbin:/odm/bin:/vendor/bin:/vendor/xbin",
        "HOME": "/",
        "SHELL": SHELL,
        "USER": "shell",
        "LOGNAME": "shell",
        "HOSTNAME": "localhost",
        "TERM": "dumb",
        "TMPDIR": "/data/local/tmp",
        "ANDROID_DATA": "/data",
        "ANDROID_ROOT": "/system",
        "EXTERNAL_STORAGE": "/sdcard",
        "ASEC_MOUNTPOINT": "/mnt/asec",
        "ANDROID_STORAGE": "/storage",
    }
