"""The phone's end of the adb protocol, for the real adb client.

`adb connect 127.0.0.1:PORT` makes the adb server open a TCP connection to
this listener, which answers like a phone's adbd without authentication:
CNXN, then one stream per service the client opens (OPEN, OKAY, WRTE,
CLSE). The services run the same profile, phone files and shell as the
stand-in `adb` (see services.py and syncd.py). Every connection and request
is logged as one JSON line, so what the real client sends can be read back.

A message that breaks the protocol closes the connection. The listener only
ever binds to loopback.
"""

import json
import os
import socket
import socketserver
import sys
import threading

from . import services, wire
from .main import DEFAULT_FEATURES, DEFAULT_PROFILE
from .profile import Profile, ProfileError
from .state import State, default_state_dir

LOOPBACK = "127.0.0.1"
# The adb server probes 5555-5585 for emulators; never listen there.
EMULATOR_PORTS = range(5555, 5586)
# A written-to stream with no acknowledgement for this long is given up.
ACK_TIMEOUT = 60


class EventLog:
    """One JSON object per line, appended; thread safe."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def __call__(self, event, **fields):
        line = json.dumps({"event": event, **fields}) + "\n"
        if not self.path:
            return
        with self.lock:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line)


class Phone:
    """What every connection shares: the device, its working copy, the log."""

    def __init__(self, profile_path, state_dir, log_path, serial=None):
        self.profile = Profile(profile_path)
        devices = self.profile.devices
        if serial is not None:
            devices = [d for d in devices if d.serial == serial]
        if not devices:
            raise ProfileError(f"profile {profile_path}: no device {serial or ''}".rstrip())
        self.device = devices[0]
        self.unplug_after_answer = False  # set once the profile's unplugged_after line ran
        self.state_dir = state_dir
        self.log = EventLog(log_path)
        state = self.open_state()
        try:
            self.root = state.phone_root(self.device)
        finally:
            state.close()

    def open_state(self):
        """The shared state, locked until closed (call counters, working copy)."""
        return State(self.state_dir)

    @property
    def features(self):
        return list(self.device.get("features", DEFAULT_FEATURES))

    def banner(self):
        props = self.device.properties
        fields = [f"ro.product.{key}={props.get('ro.product.' + key, 'generic')}"
                  for key in ("name", "model", "device")]
        fields.append("features=" + ",".join(self.features))
        return ("device::" + ";".join(fields)).encode()


class Stream:
    """One open service: data in from the client, acknowledged writes out."""

    def __init__(self, connection, local_id, remote_id):
        self.connection = connection
        self.local_id = local_id
        self.remote_id = remote_id
        self.cond = threading.Condition()
        self.inbound = bytearray()
        self.can_write = True
        self.closed = False  # by the client, or the connection is gone
        self.close_sent = False

    # -- called from the connection's reader --------------------------------

    def received(self, data):
        with self.cond:
            self.inbound += data
            self.cond.notify_all()

    def acknowledged(self):
        with self.cond:
            self.can_write = True
            self.cond.notify_all()

    def peer_closed(self):
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    # -- called from the service ------------------------------------------

    def read(self, size):
        """Up to `size` bytes (at least one), or b"" once the client closed."""
        with self.cond:
            while not self.inbound and not self.closed:
                self.cond.wait()
            data = bytes(self.inbound[:size])
            del self.inbound[:size]
            return data

    def read_exact(self, size):
        data = bytearray()
        while len(data) < size:
            chunk = self.read(size - len(data))
            if not chunk:
                return None
            data += chunk
        return bytes(data)

    def _wait_writable(self):
        with self.cond:
            if not self.cond.wait_for(lambda: self.can_write or self.closed, ACK_TIMEOUT):
                self.closed = True
            if self.closed:
                return False
            self.can_write = False
            return True

    def write(self, data):
        """Sends data in acknowledged WRTE messages; False when the client is gone."""
        data = memoryview(bytes(data))
        step = self.connection.max_payload
        for offset in range(0, len(data), step):
            if not self._wait_writable():
                return False
            self.connection.send(wire.WRTE, self.local_id, self.remote_id, data[offset:offset + step])
        return True

    def drop_connection(self):
        """The phone goes offline: the whole connection ends at once."""
        self.connection.drop()

    def close(self):
        """Waits for the last write to be acknowledged, then closes the stream."""
        with self.cond:
            self.cond.wait_for(lambda: self.can_write or self.closed, ACK_TIMEOUT)
            already = self.close_sent
            self.close_sent = True
        if not already:
            self.connection.send(wire.CLSE, self.local_id, self.remote_id)
        self.connection.forget(self.local_id)


class Connection(socketserver.BaseRequestHandler):
    """One adb server connected to the phone."""

    def setup(self):
        self.phone = self.server.phone
        self.send_lock = threading.Lock()
        self.streams = {}
        self.streams_lock = threading.Lock()
        self.next_id = 1
        self.version = None
        self.max_payload = wire.MAX_PAYLOAD
        self.peer = "%s:%d" % self.client_address
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, command, arg0, arg1, data=b""):
        packet = wire.encode(wire.Message(command, arg0, arg1, data))
        with self.send_lock:
            try:
                self.request.sendall(packet)
            except OSError:
                pass  # the reader sees the connection end

    def drop(self):
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def forget(self, local_id):
        with self.streams_lock:
            self.streams.pop(local_id, None)

    def handle(self):
        log = self.phone.log
        log("connect", peer=self.peer)
        try:
            while True:
                checked = self.version is not None and self.version < wire.VERSION_SKIP_CHECKSUM
                message = wire.read_message(self.request, self.max_payload, checked)
                if message is None:
                    log("disconnect", peer=self.peer)
                    break
                self.dispatch(message)
        except wire.ProtocolError as e:
            log("protocol-error", peer=self.peer, reason=str(e))
        except OSError as e:
            log("disconnect", peer=self.peer, reason=str(e))
        finally:
            with self.streams_lock:
                streams = list(self.streams.values())
                self.streams.clear()
            for stream in streams:
                stream.peer_closed()
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def dispatch(self, message):
        if message.command == wire.CNXN:
            self.version = min(message.arg0, wire.VERSION_SKIP_CHECKSUM)
            if message.arg0 < wire.VERSION_MIN:
                raise wire.ProtocolError(f"version 0x{message.arg0:08x} is too old")
            self.max_payload = max(min(message.arg1, wire.MAX_PAYLOAD), 4096)
            self.phone.log("cnxn", version=f"0x{message.arg0:08x}", maxdata=message.arg1,
                           banner=message.data.decode("utf-8", "replace"))
            self.send(wire.CNXN, self.version, self.max_payload, self.phone.banner())
            return
        if self.version is None:
            raise wire.ProtocolError(f"{message.name} before CNXN")
        if message.command == wire.OPEN:
            self.open(message)
        elif message.command == wire.OKAY:
            stream = self.find(message.arg1)
            if stream is not None:
                stream.remote_id = message.arg0
                stream.acknowledged()
        elif message.command == wire.WRTE:
            stream = self.find(message.arg1)
            if stream is not None:
                stream.received(message.data)
                self.send(wire.OKAY, stream.local_id, message.arg0)
        elif message.command == wire.CLSE:
            stream = self.find(message.arg1)
            if stream is not None:
                stream.peer_closed()
        else:
            raise wire.ProtocolError(f"unexpected {message.name} on a connection without authentication")

    def find(self, local_id):
        with self.streams_lock:
            return self.streams.get(local_id)

    def open(self, message):
        if message.arg0 == 0:
            raise wire.ProtocolError("OPEN without a stream id")
        name = message.data.rstrip(b"\0").decode("utf-8", "surrogateescape")
        handler = services.lookup(name)
        self.phone.log("open", service=name.encode("utf-8", "surrogateescape").decode("utf-8", "replace"),
                       accepted=handler is not None)
        if handler is None:
            self.send(wire.CLSE, 0, message.arg0)
            return
        with self.streams_lock:
            local_id = self.next_id
            self.next_id += 1
            stream = Stream(self, local_id, message.arg0)
            self.streams[local_id] = stream
        self.send(wire.OKAY, local_id, message.arg0)
        threading.Thread(target=self.serve, args=(handler, stream, name), daemon=True).start()

    def serve(self, handler, stream, name):
        try:
            handler(self.phone, stream, name)
        except Exception as e:  # a broken service must not take the phone down
            self.phone.log("service-error", service=name, reason=repr(e))
            print(f"adbd: {name}: {e!r}", file=sys.stderr)
        finally:
            stream.close()
            if self.phone.unplug_after_answer:
                self.server.unplug()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, phone, port=0):
        if port in EMULATOR_PORTS:
            raise ValueError(f"port {port} lies in the adb server's emulator range 5555-5585")
        self.phone = phone
        super().__init__((LOOPBACK, port), Connection)

    @property
    def port(self):
        return self.server_address[1]

    def unplug(self):
        """The cable is pulled: the phone stops listening and ends (see main)."""
        self.phone.log("unplugged")
        threading.Thread(target=self.shutdown, daemon=True).start()


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(prog="adbd", description="A simulated phone for the real adb client.")
    parser.add_argument("--profile", default=os.environ.get("TARNWICK_SIM_PROFILE"))
    parser.add_argument("--state", default=os.environ.get("TARNWICK_SIM_STATE"))
    parser.add_argument("--log", default=os.environ.get("TARNWICK_SIM_DEVICE_LOG"))
    parser.add_argument("--serial", help="the profile's device to be (default: the first)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free one)")
    parser.add_argument("--port-file", help="file to write the port into once listening")
    args = parser.parse_args(argv)
    profile = args.profile or DEFAULT_PROFILE
    try:
        phone = Phone(profile, args.state or default_state_dir(profile), args.log, args.serial)
        server = Server(phone, args.port)
    except (ProfileError, ValueError, OSError) as e:
        print(f"adbd: {e}", file=sys.stderr)
        return 1
    phone.log("listening", port=server.port, serial=phone.device.serial)
    if args.port_file:
        partial = args.port_file + ".partial"
        with open(partial, "w") as f:
            f.write(f"{server.port}\n")
        os.replace(partial, args.port_file)
    print(server.port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    if phone.unplug_after_answer:
        # Every connection ends with the process, as with a pulled cable;
        # the adb server finds nothing when it tries the address again.
        os._exit(0)
    return 0
