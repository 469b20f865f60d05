"""The sensor types the substitute can stand in for (one row each, type codes from 0), and how
each puts its values on the wire: frame encoders, start commands, what a correct decoder yields
for a frame, and per-frame data models.

Written on its own, from the frame tables, and sharing nothing with the daemon's decoders: a
fault on either side shows up as a mismatch. Tests, tools and halvornctl loop over CATALOGUE
rather than writing the types out again; one test compares it with the daemon's own list.

Raw values are what a sensor puts on the wire: signed counts for the 16-bit types (-32768 to
32767) and for the packed 12-bit type (-2048 to 2047), floats for the float types. For every
raw six-tuple, ``SensorType.expected(raw)`` gives the doubles a correct decoder yields, bit for
bit.

Awkward values are sent as given, as a real sensor sends them: the daemon recognises a frame by
its header pair (0x20 0x4E, 0xAA 0x55) or by a 0x0D with the start byte 26 (or 10) bytes before
it, and data bytes can form such a pattern too (a count of 20000 is stored as 0x20 0x4E).
``data_model()`` builds per-frame values for the streams that real sensors produce: noise at
rest, counts or floats whose bytes form the pattern at another phase in many frames (16-bit
counts near 20000, floats with a false trailer in about half the frames).
"""

import dataclasses
import random
import struct

def _crc16_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC_TABLE = _crc16_table()


def crc16_modbus(data):
    """CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF) of a byte string."""
    crc = 0xFFFF
    for byte in data:
        crc = (crc >> 8) ^ _CRC_TABLE[(crc ^ byte) & 0xFF]
    return crc


def modbus_write_register(slave, register, value):
    """A Modbus RTU request "write multiple registers" for one register, CRC low byte first."""
    body = struct.pack(">BBHHBH", slave, 0x10, register, 1, 2, value)
    return body + struct.pack("<H", crc16_modbus(body))


# The two start commands of the 16-bit sensors: both write register 410 of slave 9.
COMMAND_A = modbus_write_register(9, 410, 512)
COMMAND_B = modbus_write_register(9, 410, 2)
TRAILER_COMMANDS = {0x48: bytes([0x48, 0xAA, 0x0D, 0x0A]), 0x49: bytes([0x49, 0xAA, 0x0D, 0x0A])}


def f32(x):
    """x rounded to the nearest single-precision float, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


# Scale constants of the packed 12-bit type, all single precision.
PACKED_FORCE_SCALE = 0.009765625
PACKED_TORQUE_SCALE = f32(0.000390625)
PACKED_MULTIPLIER = f32(9.8)

COUNT16 = "count16"   # header 0x20 0x4E, six little-endian int16 counts
SRI = "sri"           # header 0xAA 0x55, six little-endian float32
FLOAT28 = "float28"   # start byte, six float32, CR trailer
PACKED12 = "packed12"  # start byte, six 12-bit counts in nine bytes, CR trailer
KINDS = (COUNT16, SRI, FLOAT28, PACKED12)


def _unknown_kind(t):
    return ValueError("%s: frames of kind %r are not known here" % (t.name, t.kind))

_DEFAULT_RAW = {
    COUNT16: (1000, -2000, 3000, -400, 500, -600),
    PACKED12: (100, -200, 300, -40, 50, -60),
    SRI: (1.5, -2.25, 3.0, -0.5, 0.25, -0.125),
    FLOAT28: (1.5, -2.25, 3.0, -0.5, 0.25, -0.125),
}


@dataclasses.dataclass(frozen=True)
class SensorType:
    code: int
    name: str
    line_rate: int        # bits per second
    parity: int           # 0 none, 2 even
    frame_size: int
    start_command: bytes
    kind: str
    lead: bytes           # header pair or start byte
    force_divisor: int = 1
    torque_divisor: int = 1
    multiplier: float = 1.0  # float types: applied in double precision after widening

    def __post_init__(self):
        if self.kind not in KINDS:
            raise _unknown_kind(self)

    @property
    def bits_per_byte(self):
        return 11 if self.parity else 10

    @property
    def byte_time(self):
        """Seconds one byte takes on the sensor's line."""
        return self.bits_per_byte / self.line_rate

    @property
    def default_raw(self):
        return _DEFAULT_RAW[self.kind]

    def check_raw(self, raw):
        """The six raw values as a tuple of the right Python type; ValueError if out of range."""
        raw = tuple(raw)
        if len(raw) != 6:
            raise ValueError("six values needed, got %d" % len(raw))
        if self.kind in (COUNT16, PACKED12):
            low, high = (-32768, 32767) if self.kind == COUNT16 else (-2048, 2047)
            out = []
            for v in raw:
                if isinstance(v, float) and not v.is_integer():
                    raise ValueError("%s takes integer counts, got %r" % (self.name, v))
                v = int(v)
                if not low <= v <= high:
                    raise ValueError("%s count %d outside %d..%d" % (self.name, v, low, high))
                out.append(v)
            return tuple(out)
        out = tuple(float(v) for v in raw)
        for v in out:
            struct.pack("<f", v)  # OverflowError for values no float32 holds
        return out

    def encode(self, raw):
        """One frame, as the sensor sends it, for six raw values."""
        raw = self.check_raw(raw)
        if self.kind == COUNT16:
            return self.lead + struct.pack("<6h", *raw) + b"\x00\x00"
        if self.kind == SRI:
            return self.lead + b"\x00\x00" + struct.pack("<6f", *raw) + b"\x00"
        if self.kind == FLOAT28:
            return self.lead + b"\x00" + struct.pack("<6f", *raw) + b"\x0d\x0a"
        if self.kind != PACKED12:
            raise _unknown_kind(self)
        bits = 0
        for count in raw:
            bits = (bits << 12) | (count & 0xFFF)
        return self.lead + bits.to_bytes(9, "big") + b"\x0d\x0a"

    def expected(self, raw):
        """The six doubles a correct decoder yields for a frame of these raw values."""
        raw = self.check_raw(raw)
        if self.kind == COUNT16:
            divisors = (self.force_divisor,) * 3 + (self.torque_divisor,) * 3
            return [f32(count / d) for count, d in zip(raw, divisors)]
        if self.kind == PACKED12:
            scales = (PACKED_FORCE_SCALE,) * 3 + (PACKED_TORQUE_SCALE,) * 3
            return [f32(f32(float(c) * s) * PACKED_MULTIPLIER) for c, s in zip(raw, scales)]
        return [f32(v) * self.multiplier for v in raw]

    def raw_from_physical(self, values):
        """Raw values nearest to six physical values (N, Nm) for this sensor."""
        values = tuple(float(v) for v in values)
        if len(values) != 6:
            raise ValueError("six values needed")
        if self.kind == COUNT16:
            divisors = (self.force_divisor,) * 3 + (self.torque_divisor,) * 3
            return tuple(max(-32768, min(32767, round(v * d))) for v, d in zip(values, divisors))
        if self.kind == PACKED12:
            steps = (PACKED_FORCE_SCALE * 9.8,) * 3 + (PACKED_TORQUE_SCALE * 9.8,) * 3
            return tuple(max(-2048, min(2047, round(v / s))) for v, s in zip(values, steps))
        return tuple(v / self.multiplier for v in values)

    @property
    def sends_floats(self):
        """Whether the frames carry floats (which can be NaN or infinite) rather than counts."""
        return self.kind in (SRI, FLOAT28)

    def random_raw(self, rng):
        """Six raw values drawn from the type's range (floats within +-100)."""
        if self.kind in (COUNT16, PACKED12):
            low, high = (-32768, 32767) if self.kind == COUNT16 else (-2048, 2047)
            return tuple(rng.randint(low, high) for _ in range(6))
        return tuple(rng.uniform(-100.0, 100.0) for _ in range(6))

    def frame_starts(self, stream):
        """Every position where the daemon's frame search would see a frame start."""
        s = self.frame_size
        if self.kind in (COUNT16, SRI):
            return [n for n in range(len(stream) - 1)
                    if stream[n] == self.lead[0] and stream[n + 1] == self.lead[1]]
        if self.kind not in (FLOAT28, PACKED12):
            raise _unknown_kind(self)
        return [n - (s - 2) for n in range(s - 2, len(stream))
                if stream[n] == 0x0D and stream[n - (s - 2)] == self.lead[0]]


CATALOGUE = {t.code: t for t in (
    SensorType(0, "KunWeiProtocol", 460800, 0, 28, TRAILER_COMMANDS[0x48], FLOAT28, b"\x48",
               multiplier=9.8),
    SensorType(1, "XJCProtocol", 115200, 0, 16, COMMAND_B, COUNT16, b"\x20\x4e", 100, 1000),
    SensorType(2, "LinkTouchSTProtocol", 115200, 0, 16, COMMAND_A, COUNT16, b"\x20\x4e", 10, 1000),
    SensorType(3, "SRIProtocol", 115200, 2, 29, b"\x00", SRI, b"\xaa\x55"),
    SensorType(4, "LinkTouchLTProtocol", 115200, 0, 16, COMMAND_A, COUNT16, b"\x20\x4e", 100, 1000),
    SensorType(5, "KunWeiEXProtocol", 115200, 0, 12, TRAILER_COMMANDS[0x48], PACKED12, b"\x48"),
    SensorType(6, "AidinProtocol", 460800, 0, 28, TRAILER_COMMANDS[0x49], FLOAT28, b"\x49"),
    SensorType(7, "XJCXDProtocol", 115200, 0, 16, COMMAND_B, COUNT16, b"\x20\x4e", 10, 100),
    SensorType(8, "ROBOTIQFTProtocol", 19200, 0, 16, COMMAND_A, COUNT16, b"\x20\x4e", 100, 1000),
)}


def sensor_type(code):
    try:
        return CATALOGUE[code]
    except KeyError:
        raise ValueError("no sensor type %r (0 to %d)" % (code, max(CATALOGUE))) from None


def _float_from_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits & 0xFFFFFFFF))[0]


def _bits_of_float(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


MODELS = ("rest", "near-pattern")


def data_model(type_code, name, seed=1, rest=None):
    """A function that gives each frame's raw values, for SensorSubstitute(frame_values=...).

    rest          the values at rest (default: the type's default values), with a few counts
                  (or float steps) of noise in every frame
    near-pattern  as rest, but with fields whose bytes form the type's frame mark at another
                  phase in many frames: Fz and Ty counts near the header (20000 is 0x20 0x4E) for the
                  16-bit types; Fz and Ty floats whose low bytes are 0xAA 0x55 when exact for the
                  29-byte float type; for the start-byte types, the start byte inside Fx (or Fy)
                  and a carriage return that the next frame carries 26 (10) bytes later in about
                  half the frames
    """
    t = sensor_type(type_code)
    if name not in MODELS:
        raise ValueError("no data model %r (%s)" % (name, ", ".join(MODELS)))
    rng = random.Random(seed)
    base = t.check_raw(rest if rest is not None else t.default_raw)

    def noisy(v):
        if t.kind in (COUNT16, PACKED12):
            low, high = (-32768, 32767) if t.kind == COUNT16 else (-2048, 2047)
            return max(low, min(high, v + rng.randint(-3, 3)))
        return _float_from_bits(_bits_of_float(v) + rng.randint(-8, 8))

    def frame():
        raw = [noisy(v) for v in base]
        if name == "near-pattern":
            if t.kind == COUNT16:
                header = struct.unpack("<h", t.lead)[0]  # 20000 for 0x20 0x4E
                raw[2] = header + rng.randint(-2, 2)
                raw[4] = header + rng.randint(-2, 2)
            elif t.kind == SRI:
                raw[2] = _float_from_bits(0x412055AA + rng.randint(-2, 2))
                raw[4] = _float_from_bits(0x412055AA + rng.randint(-2, 2))
            elif t.kind == FLOAT28:
                # Bytes 0C/0D 00 <start byte> 3F at frame offsets 2 to 5.
                raw[0] = _float_from_bits(0x3F00000C | (t.lead[0] << 16) | rng.randint(0, 1))
            elif t.kind != PACKED12:
                raise _unknown_kind(t)
            else:
                # Data bytes 0C/0D x0 48: Fx count 0x0C0 or 0x0D0 plus noise, Fy count 0x048.
                raw[0] = ((0x0C | rng.randint(0, 1)) << 4) | rng.randint(0, 15)
                raw[1] = 0x048
        return tuple(raw)

    return frame

