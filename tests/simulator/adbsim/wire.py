"""adb transport messages: a 24-byte header of six little-endian words, then the payload.

The header holds command, arg0, arg1, payload length, payload checksum and
magic (the command with every bit flipped). The checksum (the sum of the
payload bytes) is only checked for protocol version 0x01000000; later
versions leave it unchecked, and this side always sends it.
"""

import struct

HEADER = struct.Struct("<6I")

CNXN = 0x4E584E43
AUTH = 0x48545541
OPEN = 0x4E45504F
OKAY = 0x59414B4F
WRTE = 0x45545257
CLSE = 0x45534C43
SYNC = 0x434E5953
STLS = 0x534C5453
COMMANDS = {CNXN: "CNXN", AUTH: "AUTH", OPEN: "OPEN", OKAY: "OKAY", WRTE: "WRTE",
            CLSE: "CLSE", SYNC: "SYNC", STLS: "STLS"}

VERSION_MIN = 0x01000000
VERSION_SKIP_CHECKSUM = 0x01000001
# What a device offers; the smaller of both sides' sizes is used.
MAX_PAYLOAD = 256 * 1024


class ProtocolError(Exception):
    """A message that breaks the protocol; the connection is closed."""


class Message:
    def __init__(self, command, arg0, arg1, data=b""):
        self.command = command
        self.arg0 = arg0
        self.arg1 = arg1
        self.data = data

    @property
    def name(self):
        return COMMANDS.get(self.command, f"0x{self.command:08x}")

    def __repr__(self):
        return f"{self.name}({self.arg0:#x}, {self.arg1:#x}, {self.data[:40]!r})"


def encode(message):
    data = bytes(message.data)
    return HEADER.pack(message.command, message.arg0, message.arg1, len(data),
                       sum(data) & 0xFFFFFFFF, message.command ^ 0xFFFFFFFF) + data


def _read_exact(sock, size):
    chunks = []
    while size:
        chunk = sock.recv(min(size, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


def read_message(sock, max_payload, checked):
    """The next message, or None when the peer closed between messages.

    `checked` asks for the payload checksum to be verified (version
    0x01000000, and the first CNXN of a peer that speaks it).
    """
    head = _read_exact(sock, HEADER.size)
    if head is None:
        return None
    command, arg0, arg1, length, check, magic = HEADER.unpack(head)
    if command not in COMMANDS:
        raise ProtocolError(f"unknown command 0x{command:08x}")
    if magic != command ^ 0xFFFFFFFF:
        raise ProtocolError(f"bad magic 0x{magic:08x} for {COMMANDS[command]}")
    if length > max_payload:
        raise ProtocolError(f"{COMMANDS[command]} payload of {length} bytes exceeds {max_payload}")
    data = _read_exact(sock, length) if length else b""
    if data is None:
        raise ProtocolError(f"{COMMANDS[command]} payload cut short")
    message = Message(command, arg0, arg1, data)
    if command == CNXN:
        checked = checked or arg0 < VERSION_SKIP_CHECKSUM
    if checked and sum(data) & 0xFFFFFFFF != check:
        raise ProtocolError(f"{COMMANDS[command]} checksum mismatch")
    return message
