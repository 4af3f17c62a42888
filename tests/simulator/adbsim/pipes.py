"""Sending into an adb stream as a file: shell packets, and streams the profile generates."""

from . import streams

# Shell protocol packets stay well below any payload size a client uses.
SHELL_CHUNK = 32 * 1024


def shell_packet(kind, data):
    return bytes([kind]) + len(data).to_bytes(4, "little") + data


class ClientGone(Exception):
    pass


class Pipe:
    """A binary file whose writes go into the adb stream, in shell packets of `kind` if given."""

    def __init__(self, stream, kind=None):
        self.stream = stream
        self.kind = kind

    def write(self, data):
        data = bytes(data)
        if self.kind is not None:
            data = b"".join(shell_packet(self.kind, data[offset:offset + SHELL_CHUNK])
                            for offset in range(0, len(data), SHELL_CHUNK))
        if not self.stream.write(data):
            raise ClientGone()

    def flush(self):
        pass


def send_generated(stream, spec, out):
    """Sends a generated stream into `out`; False when it broke off or the client went."""
    size = int(spec.get("size", 0))
    stop = min(int(x) for x in (size, spec.get("fail_after"), spec.get("kill_after")) if x is not None)
    try:
        streams.write(out, {"size": stop, "delay": spec.get("delay"), "chunk_delay": spec.get("chunk_delay"),
                            "prefix": spec.get("prefix"), "content": spec.get("content")})
    except ClientGone:
        return False
    if stop < size:
        stream.drop_connection()
        return False
    return True
