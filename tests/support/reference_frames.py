"""A reference reading of the sensor frame tables, written apart from the substitute's encoder
(and from the daemon's decoders), so that tests check frames against the tables and not against
the code that made them."""

import array

from halvorn.sensor import catalogue


def single(x):
    """Nearest float32, by another route than the substitute's."""
    return array.array("f", [x])[0]


def crc_bitwise(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            if crc & 1:
                crc = (crc >> 1) ^ 0xA001
            else:
                crc >>= 1
    return crc


# The reference parser's reading of the frame tables, per type code: header or start byte,
# divisors (force, torque). Name, line rate, parity and frame size come from the catalogue,
# which catalogue_test compares with the daemon's own list.
TABLE = {
    0: (b"\x48", None),
    1: (b"\x20\x4e", (100, 1000)),
    2: (b"\x20\x4e", (10, 1000)),
    3: (b"\xaa\x55", None),
    4: (b"\x20\x4e", (100, 1000)),
    5: (b"\x48", None),
    6: (b"\x49", None),
    7: (b"\x20\x4e", (10, 100)),
    8: (b"\x20\x4e", (100, 1000)),
}


def frame_size(code):
    return catalogue.CATALOGUE[code].frame_size

COMMAND_A = bytes([0x09, 0x10, 0x01, 0x9A, 0x00, 0x01, 0x02, 0x02, 0x00, 0xCD, 0xCA])
COMMAND_B = bytes([0x09, 0x10, 0x01, 0x9A, 0x00, 0x01, 0x02, 0x00, 0x02, 0x4D, 0x6B])
START_COMMANDS = {
    0: bytes([0x48, 0xAA, 0x0D, 0x0A]), 1: COMMAND_B, 2: COMMAND_A, 3: b"\x00", 4: COMMAND_A,
    5: bytes([0x48, 0xAA, 0x0D, 0x0A]), 6: bytes([0x49, 0xAA, 0x0D, 0x0A]), 7: COMMAND_B, 8: COMMAND_A,
}


def ref_decode(code, frame):
    """Six doubles from one frame, the way the frame tables describe it."""
    size, (_, divisors) = frame_size(code), TABLE[code]
    assert len(frame) == size
    if divisors:
        counts = [int.from_bytes(frame[2 + 2 * i:4 + 2 * i], "little", signed=True) for i in range(6)]
        return [single(c / (divisors[0] if i < 3 else divisors[1])) for i, c in enumerate(counts)]
    if code == 5:
        text = "".join(format(b, "08b") for b in frame[1:10])
        counts = []
        for i in range(6):
            u = int(text[12 * i:12 * i + 12], 2)
            counts.append(u - 4096 if text[12 * i] == "1" else u)
        out = []
        for i, c in enumerate(counts):
            scale = 0.009765625 if i < 3 else single(0.000390625)
            out.append(single(single(single(c) * scale) * single(9.8)))
        return out
    first = 4 if code == 3 else 2
    floats = array.array("f", frame[first:first + 24]).tolist()
    return [f * 9.8 for f in floats] if code == 0 else floats


def ref_scan(code, chunk):
    """The latest complete frame in a chunk, or None."""
    size, (lead, _) = frame_size(code), TABLE[code]
    if len(chunk) < size:
        return None
    if len(lead) == 2:
        for n in range(len(chunk) - size, -1, -1):
            if chunk[n] == lead[0] and chunk[n + 1] == lead[1]:
                return bytes(chunk[n:n + size])
    else:
        for n in range(len(chunk) - 2, size - 3, -1):
            if chunk[n] == 0x0D and chunk[n - (size - 2)] == lead[0]:
                return bytes(chunk[n - (size - 2):n + 2])
    return None


def frames_in(code, stream):
    """Every decoded frame of a stream cut into chunks of two frame lengths, as the daemon reads."""
    size = frame_size(code)
    out = []
    for start in range(0, len(stream) - 2 * size + 1, 2 * size):
        frame = ref_scan(code, stream[start:start + 2 * size])
        if frame is not None:
            out.append(ref_decode(code, frame))
    return out
