"""The controller's real-time data interface as it goes over the wire, for the controller
substitute: framed packages (16-bit big-endian size including the 3-byte header, one command
byte, a body), the command codes, and the item types with their big-endian layouts.

Written from the wire description only; it shares no code with the daemon.
"""

import struct

DEFAULT_PORT = 30004
PROTOCOL_VERSION = 1

CMD_TEXT_MESSAGE = 77  # M
CMD_INPUT_SUBSCRIBE = 73  # I
CMD_OUTPUT_SUBSCRIBE = 79  # O
CMD_PAUSE = 80  # P
CMD_START = 83  # S
CMD_DATA_PACKAGE = 85  # U
CMD_VERSION_CHECK = 86  # V
CMD_CONTROLLER_VERSION = 118  # v

HEADER = struct.Struct(">HB")

# Item type name -> big-endian layout of its value in a data package.
TYPE_FORMATS = {
    "VECTOR6D": ">6d",
    "VECTOR3D": ">3d",
    "DOUBLE": ">d",
    "UINT32": ">I",
    "UINT64": ">Q",
    "INT32": ">i",
    "UINT8": ">B",
    "BOOL": ">B",
    "UINT16": ">H",
    "VECTOR6INT32": ">6i",
}

# Items this controller knows, by name, with their types. More can be given to the constructor.
KNOWN_ITEMS = {
    "actual_TCP_force": "VECTOR6D",
    "ft_raw_wrench": "VECTOR6D",
    "external_force_torque": "VECTOR6D",
}

# Replies whose length is fixed by the protocol; the oversized fault lengthens these.
FIXED_REPLIES = (CMD_VERSION_CHECK, CMD_CONTROLLER_VERSION, CMD_START, CMD_PAUSE)

def frame(command, body=b""):
    """One package: size (header included), command, body."""
    return HEADER.pack(HEADER.size + len(body), command) + body


def text_message_body(message, source, message_type):
    message, source = message.encode(), source.encode()
    return bytes([len(message)]) + message + bytes([len(source)]) + source + bytes([message_type])


def type_width(type_name):
    fmt = TYPE_FORMATS.get(type_name)
    return struct.calcsize(fmt) if fmt else 0


def encode_value(type_name, value):
    """The wire bytes of one item value; a scalar or a sequence, padded with zeros."""
    fmt = TYPE_FORMATS[type_name]
    count = int(fmt[1:-1] or 1)
    values = list(value) if isinstance(value, (list, tuple)) else [value]
    values = (values + [0] * count)[:count]
    if fmt[-1] != "d":
        values = [int(v) for v in values]
    return struct.pack(fmt, *values)


def decode_value(type_name, raw):
    """The value of one item from its wire bytes: a list for vectors, else a number."""
    fmt = TYPE_FORMATS[type_name]
    values = list(struct.unpack(fmt, raw))
    if type_name == "BOOL":
        values = [1 if v else 0 for v in values]
    return values if len(values) > 1 else values[0]


def split_names(text):
    return text.split(",") if text else []


