#!/usr/bin/env python3
"""The Linux side of the Windows tests' stand-in adb.exe (stand_in/adb_stand_in.cpp).

Listens on 127.0.0.1 only. For each connection: reads the invocation (working
folder, arguments, TARNWICK_*/ANDROID_* variables), runs the simulator's adb
with them, relays standard input to it and its standard output, standard
error and exit code back. Windows paths in the working folder, in the local
paths of pull, push, bugreport and backup -f, and in variables are turned into
the Linux paths wine maps them to: Z:\\x is /x, C:\\x is
$WINEPREFIX/dosdevices/c:/x.

Usage: adb_relay.py [--adb PROGRAM] [--port-file FILE]
The port it listens on is written to FILE (or printed), one line.
"""

import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.realpath(__file__))
DEFAULT_ADB = os.path.join(os.path.dirname(HERE), "simulator", "bin", "adb")
DRIVE = re.compile(r"^(?:\\\\\?\\)?([A-Za-z]):(?:[\\/](.*))?$", re.S)
# adb's global options that take a value.
VALUED_OPTIONS = {"-s", "-t", "-H", "-P", "-L"}


def to_unix(path):
    match = DRIVE.match(path)
    if not match:
        return path.replace("\\", "/")
    drive, rest = match.group(1).lower(), (match.group(2) or "").replace("\\", "/")
    if drive == "z":
        return "/" + rest
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    return os.path.join(prefix, "dosdevices", drive + ":", rest)


def translate_arguments(args):
    """The arguments with their host paths in Linux form."""
    out = list(args)
    i = 0
    while i < len(out) and out[i].startswith("-"):
        i += 2 if out[i] in VALUED_OPTIONS else 1
    if i >= len(out):
        return out
    command, rest = out[i], list(range(i + 1, len(out)))
    positional = [j for j in rest if not out[j].startswith("-")]
    local = []
    if command == "pull" and len(positional) >= 2:
        local = [positional[-1]]
    elif command == "push" and len(positional) >= 2:
        local = positional[:-1]
    elif command == "bugreport" and positional:
        local = positional[:1]
    elif command == "backup":
        local = [j + 1 for j in rest if out[j] == "-f" and j + 1 < len(out)]
    for j in local:
        out[j] = to_unix(out[j])
    return out


def recv_exact(conn, size):
    data = bytearray()
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return bytes(data)


def recv_frame(conn):
    tag, size = struct.unpack("<cI", recv_exact(conn, 5))
    return tag, recv_exact(conn, size) if size else b""


class Connection:
    def __init__(self, conn, adb):
        self.conn = conn
        self.adb = adb
        self.lock = threading.Lock()

    def send(self, tag, body=b""):
        with self.lock:
            try:
                self.conn.sendall(struct.pack("<cI", tag, len(body)) + body)
                return True
            except OSError:
                return False

    def pump_out(self, stream, tag):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            self.send(tag, chunk)

    def pump_in(self, child):
        try:
            while True:
                tag, body = recv_frame(self.conn)
                if tag == b"I":
                    try:
                        child.stdin.write(body)
                        child.stdin.flush()
                    except (BrokenPipeError, ValueError):
                        pass
                elif tag == b"i":
                    break
        except (EOFError, OSError):
            # The stand-in went away (its caller ended it): end the phone's side too.
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            child.stdin.close()
        except OSError:
            pass

    def run(self):
        if recv_exact(self.conn, 4) != b"TWA1":
            return
        cwd, args, env = None, [], dict(os.environ)
        while True:
            tag, body = recv_frame(self.conn)
            text = body.decode("utf-8", "surrogateescape")
            if tag == b"C":
                cwd = to_unix(text)
            elif tag == b"A":
                args.append(text)
            elif tag == b"V":
                name, _, value = text.partition("=")
                env[name] = to_unix(value) if DRIVE.match(value) else value
            elif tag == b"G":
                break
        try:
            child = subprocess.Popen([self.adb] + translate_arguments(args), cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        except OSError as error:
            self.send(b"E", f"adb relay: cannot run {self.adb}: {error}\n".encode())
            self.send(b"X", struct.pack("<i", 127))
            return
        pumps = [threading.Thread(target=self.pump_out, args=(child.stdout, b"O")),
                 threading.Thread(target=self.pump_out, args=(child.stderr, b"E"))]
        feeder = threading.Thread(target=self.pump_in, args=(child,), daemon=True)
        for t in pumps + [feeder]:
            t.start()
        for t in pumps:
            t.join()
        code = child.wait()
        self.send(b"X", struct.pack("<i", code if code >= 0 else 128 - code))


def serve(conn, adb):
    with conn:
        try:
            Connection(conn, adb).run()
        except (EOFError, OSError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--adb", default=DEFAULT_ADB)
    parser.add_argument("--port-file")
    options = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = str(listener.getsockname()[1])
    if options.port_file:
        with open(options.port_file + ".tmp", "w") as f:
            f.write(port + "\n")
        os.replace(options.port_file + ".tmp", options.port_file)
    else:
        print(port, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn, options.adb), daemon=True).start()


if __name__ == "__main__":
    main()
