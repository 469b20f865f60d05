#!/usr/bin/python3
"""Force/torque sensor substitute on a pseudo-terminal.

Stands in for any of the nine serial sensors (type codes 0 to 8) so the daemon can be run
without one. It opens a pseudo-terminal, links the slave side under /dev/ with a name that
contains "tty" (so the daemon's port discovery finds it), records every byte the daemon writes
(the start command) and streams frames built from the values it is given.

The frame encoding here is written on its own, from the frame tables, and shares nothing with
the daemon's decoders: a fault on either side shows up as a mismatch.

Raw values are what a sensor puts on the wire: signed counts for the 16-bit types (-32768 to
32767) and for the packed 12-bit type (-2048 to 2047), floats for the float types. For every
raw six-tuple, ``SensorType.expected(raw)`` gives the doubles a correct decoder yields, bit for
bit.

Awkward values are sent as given, as a real sensor sends them: the daemon recognises a frame by
its header pair (0x20 0x4E, 0xAA 0x55) or by a 0x0D with the start byte 26 (or 10) bytes before
it, and data bytes can form such a pattern too (a count of 20000 is stored as 0x20 0x4E).
``data_model()`` builds per-frame values for the streams that real sensors produce: noise at
rest, counts or floats whose bytes form the pattern at another phase in many frames (16-bit
counts near 20000, floats with a false trailer in about half the frames). The substitute can
also put random stray bytes between frames every so often (``stray_every``), fall silent for a
while (``pause()``), and of course stream a type other than the one the daemon is configured for.

A faulty line or sensor, every n-th frame: a byte of the frame lost, anywhere in it, as a UART
overrun loses one (``lose_byte_every``); before the frame, the start of another frame cut short
after 1 to frame-size - 1 bytes, so stray bytes that begin with the frame mark, as a sensor
that restarts in the middle of a frame sends (``cut_frame_every``); after the frame, the
header pair or start byte alone (``lone_mark_every``); for the float types, NaN, -NaN, +Inf or
-Inf in one channel, as a sensor with a failed channel sends (``non_finite_every``). A frame
that lost a byte is not in the frame log (no whole frame with its values went out); a cut
frame carries random values and is not logged either.

Use as a module::

    sim = SensorSubstitute(1, link_path="/dev/ttyHALVORNa", rate_hz=500, values=(100, ...))
    sim.start()                      # pty + link, streaming
    ...                              # daemon configured with port name sim.port_name
    sim.wait_for_received(11, 5.0); sim.received()   # the start command
    sim.hangup(); sim.reopen(); sim.close_master(); sim.reopen()
    sim.pause(2.0)                   # no frames for two seconds
    sim.stop()                       # or use it as a context manager

or from the command line::

    python3 tools/sensor_sim.py --type 0 --rate 500 --link /dev/ttyHALVORN0 --values 1.5,2,3,4,5,6
    python3 tools/sensor_sim.py --type 1 --wrench     # slowly varying wrench for a demo
    python3 tools/sensor_sim.py --type 4 --model near-pattern --stray-every 0.3
    python3 tools/sensor_sim.py --type 1 --model rest --lose-byte-every 10

and type close, hangup, reopen, "pause SECONDS", "values v1,...,v6" or quit on its standard input.

What the daemon's side sees (Linux 6.x): when the master is closed, a read that is blocked at
that moment fails with EIO, and every later read returns 0 (end of file); after a hangup
(TIOCVHANGUP, needs root) every read returns 0, also one that was blocked. In both cases
writes from the daemon's side fail with EIO and the descriptor stays useless until it is closed.
"""

import argparse
import atexit
import collections
import dataclasses
import errno
import fcntl
import math
import os
import queue
import random
import select
import signal
import struct
import sys
import termios
import threading
import time
import weakref

from sensor_line_faults import LineFaults

# Not exported by every Python's termios module; the value is the same on all Linux ports.
TIOCVHANGUP = getattr(termios, "TIOCVHANGUP", 0x5437)


# ---------------------------------------------------------------------------- frame model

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
        raise ValueError("no sensor type %r (0 to 8)" % (code,)) from None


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
                  phase in many frames: Fz and Ty counts near 20000 (0x20 0x4E when exact) for the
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
                raw[2] = 20000 + rng.randint(-2, 2)
                raw[4] = 20000 + rng.randint(-2, 2)
            elif t.kind == SRI:
                raw[2] = _float_from_bits(0x412055AA + rng.randint(-2, 2))
                raw[4] = _float_from_bits(0x412055AA + rng.randint(-2, 2))
            elif t.kind == FLOAT28:
                # Bytes 0C/0D 00 <start byte> 3F at frame offsets 2 to 5.
                raw[0] = _float_from_bits(0x3F00000C | (t.lead[0] << 16) | rng.randint(0, 1))
            else:
                # Data bytes 0C/0D x0 48: Fx count 0x0C0 or 0x0D0 plus noise, Fy count 0x048.
                raw[0] = ((0x0C | rng.randint(0, 1)) << 4) | rng.randint(0, 15)
                raw[1] = 0x048
        return tuple(raw)

    return frame


# ---------------------------------------------------------------------------- substitute

_live = weakref.WeakSet()
_instances = [0]


@atexit.register
def _remove_links_at_exit():
    for sim in list(_live):
        sim._remove_link()


def _set_raw(fd):
    """No echo and no character processing, so what the master writes reaches the reader as it is
    and nothing the sensor sends comes back as if the daemon had written it."""
    attrs = termios.tcgetattr(fd)
    attrs[0] &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR
                  | termios.IGNCR | termios.ICRNL | termios.IXON)
    attrs[1] &= ~termios.OPOST
    attrs[2] = (attrs[2] & ~(termios.CSIZE | termios.PARENB)) | termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class SensorSubstitute:
    """One substitute sensor on one pseudo-terminal; see the module text.

    type_code   0 to 8, the sensor's type code
    link_path   where the slave is linked; the name must contain "tty". Default
                /dev/ttyHALVORN<pid>, with _<n> appended for the n-th further default one.
                The daemon takes the first listed path that contains the configured name, so
                with several links in /dev/ pick names none of which contains another
    rate_hz     frames per second; 0 streams nothing (the start command is still recorded)
    values      six raw values (default: the type's default values)
    pace_line   also hold the bytes to the sensor's line rate (10 bits a byte, 11 with parity),
                in bursts of about half a millisecond; the frame rate is then at most what the
                line carries
    wait_for_command  stream only once the type's start command has been received (again after
                every reopen)
    start_delay  with wait_for_command: seconds from the start command to the first frame, as a
                sensor that boots or zeroes itself first
    frame_values  a function called (on the worker) as each frame is built, returning that frame's
                raw values; they also become the current values. For measurements that need
                every frame to be told apart
    frame_log   keep (monotonic time its last byte was written, raw values) of the latest this
                many frames, read with sent_frames()
    stray_every  put 1 to 2 frame sizes of random bytes between two frames about every this many
                seconds (0.5 to 1.5 times it, at random), as a glitch on the line does
    lose_byte_every, cut_frame_every, lone_mark_every, non_finite_every
                the faults of the module text, each at every this many frames (0: never)
    seed        of the stray bytes' and the faults' generators, so that a run can be repeated
    """

    def __init__(self, type_code, link_path=None, rate_hz=500.0, values=None, pace_line=False,
                 wait_for_command=False, frame_values=None, frame_log=0, stray_every=0.0, seed=1,
                 start_delay=0.0, lose_byte_every=0, cut_frame_every=0, lone_mark_every=0, non_finite_every=0):
        self.type = sensor_type(type_code)
        if link_path is None:
            n = _instances[0]
            _instances[0] += 1
            link_path = "/dev/ttyHALVORN%d%s" % (os.getpid(), "" if n == 0 else "_%d" % n)
        if "tty" not in os.path.basename(link_path):
            raise ValueError("link name must contain 'tty': %s" % link_path)
        if rate_hz < 0:
            raise ValueError("rate must not be negative")
        self.link_path = link_path
        self.rate_hz = float(rate_hz)
        self.pace_line = pace_line
        self.wait_for_command = wait_for_command
        self.start_delay = float(start_delay)
        self._values = self.type.check_raw(values if values is not None else self.type.default_raw)

        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._rx = bytearray()
        self._frames_sent = 0
        self._frames_dropped = 0
        self._inject = collections.deque()
        self._frame_values = frame_values
        self._frame_log = collections.deque(maxlen=frame_log) if frame_log > 0 else None
        self._pending_raw = None
        self._stray_every = float(stray_every)
        self._stray_random = random.Random(seed)
        self._next_stray = None
        self._strays_sent = 0
        self._faults = LineFaults(self.type, seed, lose_byte_every, cut_frame_every, lone_mark_every,
                                  non_finite_every)
        self._frames_damaged = 0
        self._paused_until = 0.0
        self.error = None            # an exception that ended the worker, if any

        self._state = "stopped"       # open, master_closed, hung_up, stopped
        self._master = -1
        self._slave = -1             # kept open, so the pty stays up whoever else opens it
        self.slave_path = None
        self._linked_target = None
        self._armed = not wait_for_command
        self._pending = b""
        self._pending_written = 0
        self._pending_t0 = 0.0
        self._next_frame = 0.0

        self._commands = queue.Queue()
        self._wake_r, self._wake_w = -1, -1
        self._thread = None
        self._stopping = False

    # ---- public API

    @property
    def port_name(self):
        """The name to configure the daemon with (the link's name under /dev/)."""
        return os.path.basename(self.link_path)

    @property
    def state(self):
        return self._state

    @property
    def frames_sent(self):
        with self._lock:
            return self._frames_sent

    @property
    def frames_dropped(self):
        """Frames not sent because the line was still full from the previous one."""
        with self._lock:
            return self._frames_dropped

    @property
    def values(self):
        with self._lock:
            return self._values

    def expected(self):
        """What a correct decoder yields for the current values."""
        return self.type.expected(self.values)

    def set_values(self, raw):
        """New raw values for every frame from the next one on."""
        raw = self.type.check_raw(raw)
        with self._lock:
            self._values = raw

    @property
    def strays_sent(self):
        """Bursts of stray bytes put between frames so far."""
        with self._lock:
            return self._strays_sent

    @property
    def faults_sent(self):
        """How often each fault of the line has been sent so far, by name."""
        with self._lock:
            return dict(self._faults.sent)

    @property
    def frames_damaged(self):
        """Frames written with a byte lost (not in the frame log)."""
        with self._lock:
            return self._frames_damaged

    def pause(self, seconds):
        """Sends no frame for `seconds` from now (a sensor that lost power, a broken wire); the
        frame in progress is finished first."""
        with self._lock:
            self._paused_until = time.monotonic() + float(seconds)
        self._wake()

    def inject(self, data):
        """Puts arbitrary bytes into the stream once, between two frames."""
        with self._lock:
            self._inject.append(bytes(data))

    def sent_frames(self):
        """(monotonic time the last byte was written, raw values) of the latest frames, when the
        substitute was made with frame_log."""
        with self._lock:
            return list(self._frame_log) if self._frame_log is not None else []

    def received(self):
        """Every byte the daemon's side has written since start (or clear_received)."""
        with self._lock:
            return bytes(self._rx)

    def clear_received(self):
        with self._lock:
            self._rx.clear()

    def wait_for_received(self, count, timeout):
        """True once at least `count` bytes have been received; False after `timeout` seconds."""
        return self._wait(lambda: len(self._rx) >= count, timeout)

    def wait_for_frames(self, count, timeout):
        """True once frames_sent has reached `count`; False after `timeout` seconds."""
        return self._wait(lambda: self._frames_sent >= count, timeout)

    def start(self):
        if self._thread is not None:
            raise RuntimeError("already started")
        _live.add(self)
        try:
            self._wake_r, self._wake_w = os.pipe()
            os.set_blocking(self._wake_r, False)
            self._open_pty()
            self._stopping = False
            self._thread = threading.Thread(target=self._run, name="sensor-sim", daemon=True)
            self._thread.start()
        except BaseException:
            self._teardown()
            raise
        return self

    def stop(self):
        """Stops streaming, closes the pty and removes the link; safe to call more than once."""
        if self._thread is not None:
            self._stopping = True
            self._wake()
            self._thread.join(5.0)
            self._thread = None
        self._teardown()

    def close_master(self):
        """Closes the sensor's side: the daemon's reads end (see the module text). The link
        stays, but opening it fails until reopen()."""
        self._call(self._do_close_master)

    def hangup(self):
        """Hangs the line up (TIOCVHANGUP, root only): every descriptor open on the slave is
        cut off. The pty itself stays and goes on streaming, so opening the link again works."""
        self._call(self._do_hangup)

    def reopen(self):
        """A fresh pty, the link moved to it, streaming from the next frame (unplug and plug in)."""
        self._call(self._do_reopen)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # ---- pty and link, run on the worker once it runs

    def _open_pty(self):
        master, slave = os.openpty()
        try:
            _set_raw(slave)
            os.set_blocking(master, False)
            slave_path = os.ttyname(slave)
            self._link(slave_path)
        except BaseException:
            os.close(master)
            os.close(slave)
            raise
        self._master, self._slave, self.slave_path = master, slave, slave_path
        self._state = "open"
        self._armed = not self.wait_for_command
        self._pending, self._pending_written = b"", 0
        self._next_frame = time.monotonic()

    def _owns_link(self):
        try:
            return self._linked_target is not None and os.readlink(self.link_path) == self._linked_target
        except OSError:
            return False

    def _link(self, target):
        if os.path.lexists(self.link_path) and not self._owns_link():
            raise FileExistsError(errno.EEXIST, "not this substitute's link, left alone", self.link_path)
        directory, name = os.path.split(self.link_path)
        # A hidden name: the daemon's discovery skips it while it exists.
        temporary = os.path.join(directory, ".%s.%d.new" % (name, os.getpid()))
        if os.path.lexists(temporary):
            os.unlink(temporary)
        os.symlink(target, temporary)
        os.replace(temporary, self.link_path)
        self._linked_target = target

    def _remove_link(self):
        if self._owns_link():
            try:
                os.unlink(self.link_path)
            except FileNotFoundError:
                pass
        self._linked_target = None

    def _close_fds(self):
        for name in ("_master", "_slave"):
            fd = getattr(self, name)
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
                setattr(self, name, -1)

    def _teardown(self):
        self._remove_link()
        self._close_fds()
        for name in ("_wake_r", "_wake_w"):
            fd = getattr(self, name)
            if fd >= 0:
                os.close(fd)
                setattr(self, name, -1)
        self._state = "stopped"
        _live.discard(self)

    def _do_close_master(self):
        if self._master >= 0:
            os.close(self._master)
            self._master = -1
        if self._slave >= 0:
            os.close(self._slave)
            self._slave = -1
        self._state = "master_closed"

    def _do_hangup(self):
        if self._state != "open":
            raise RuntimeError("hangup needs an open line, state is %s" % self._state)
        fcntl.ioctl(self._slave, TIOCVHANGUP, 0)
        # Our own descriptor was cut off with the others; take a fresh one so the pty stays up.
        os.close(self._slave)
        self._slave = os.open(self.slave_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        _set_raw(self._slave)
        self._state = "hung_up"

    def _do_reopen(self):
        self._close_fds()
        self._open_pty()

    # ---- worker

    def _wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True

    def _wake(self):
        if self._wake_w >= 0:
            try:
                os.write(self._wake_w, b"x")
            except BlockingIOError:
                pass

    def _call(self, fn):
        """Runs fn on the worker, which alone touches the descriptors; re-raises its error."""
        if self._thread is None or not self._thread.is_alive():
            if self._state == "stopped":
                raise RuntimeError("substitute not started")
            return fn()
        done = threading.Event()
        box = {}

        def job():
            try:
                box["result"] = fn()
            except BaseException as e:  # handed back to the caller
                box["error"] = e
            done.set()

        self._commands.put(job)
        self._wake()
        if not done.wait(5.0):
            raise TimeoutError("substitute worker did not answer")
        if "error" in box:
            raise box["error"]
        return box.get("result")

    def _streaming(self):
        return (self._state in ("open", "hung_up") and self._master >= 0 and self.rate_hz > 0 and self._armed
                and time.monotonic() >= self._paused_until)

    def _stray_bytes(self, now):
        """Random bytes to put before the next frame when a glitch is due, else none."""
        if self._stray_every <= 0:
            return b""
        r = self._stray_random
        if self._next_stray is None:
            self._next_stray = now + self._stray_every * r.uniform(0.5, 1.5)
        if now < self._next_stray:
            return b""
        self._next_stray = now + self._stray_every * r.uniform(0.5, 1.5)
        self._strays_sent += 1
        return bytes(r.randrange(256) for _ in range(r.randint(1, 2 * self.type.frame_size)))

    def _frame_period(self):
        period = 1.0 / self.rate_hz
        if self.pace_line:
            period = max(period, self.type.frame_size * self.type.byte_time)
        return period

    def _run(self):
        try:
            while not self._stopping:
                while True:
                    try:
                        self._commands.get_nowait()()
                    except queue.Empty:
                        break
                timeout = self._pump()
                readers = [self._wake_r] + ([self._master] if self._master >= 0 else [])
                ready, _, _ = select.select(readers, [], [], timeout)
                if self._wake_r in ready:
                    try:
                        os.read(self._wake_r, 512)
                    except BlockingIOError:
                        pass
                if self._master >= 0 and self._master in ready:
                    self._read_master()
        except BaseException as e:  # kept for the caller; stop() still cleans up
            self.error = e
            with self._changed:
                self._changed.notify_all()

    def _read_master(self):
        try:
            data = os.read(self._master, 4096)
        except BlockingIOError:
            return
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            data = b""
        if not data:
            # No slave descriptor left (cannot happen while we keep ours): stop polling it.
            os.close(self._master)
            self._master = -1
            self._state = "master_closed"
            return
        with self._changed:
            self._rx += data
            if not self._armed and self.type.start_command in self._rx:
                self._armed = True
                self._next_frame = time.monotonic()
                self._paused_until = max(self._paused_until, time.monotonic() + self.start_delay)
            self._changed.notify_all()

    def _pump(self):
        """Writes what is due; returns how long the worker may sleep."""
        idle = 0.05
        if not self._streaming():
            if self._pending_written < len(self._pending) and self._master >= 0 and self._state != "master_closed":
                self._write_due(time.monotonic())  # a pause lets the frame in progress finish
            return idle
        now = time.monotonic()
        period = self._frame_period()
        # The frame in progress first: on the line's schedule all its bytes are due by the time
        # the next frame is, so a late wake-up does not cost that next frame.
        due = self._write_due(now)
        if now >= self._next_frame:
            with self._lock:
                if self._pending_written < len(self._pending):
                    self._frames_dropped += 1  # the line is still busy with the last one
                else:
                    extra = b"".join(self._inject) + self._stray_bytes(now)
                    self._inject.clear()
                    if self._frame_values is not None:
                        self._values = self.type.check_raw(self._frame_values())
                    self._pending, self._pending_raw = self._faults.next_frame(self._values, extra)
                    # _pending_raw None: no whole frame went out, nothing to log
                    self._pending_written = 0
                    # Paced from when the frame was due (at most a period back), so that frames
                    # can follow each other back to back at the line rate.
                    self._pending_t0 = max(self._next_frame, now - period) if self.pace_line else now
            self._next_frame += period
            if self._next_frame < now - 0.05:
                self._next_frame = now  # after a stall, no burst to catch up
            due = self._write_due(now)
        if self._pending_written < len(self._pending):
            if self.pace_line and due < len(self._pending):
                return max(0.0005, self._pending_t0 + due * self.type.byte_time - now)
            return 0.001  # line full: try again soon
        return min(idle, max(0.0, self._next_frame - now))

    def _write_due(self, now):
        """Writes the bytes of the pending frame that are due by `now`; returns how many are."""
        due = len(self._pending)
        if self._pending_written >= due:
            return due
        if self.pace_line:
            due = min(due, int((now - self._pending_t0) / self.type.byte_time) + 1)
        if due > self._pending_written:
            try:
                written = os.write(self._master, self._pending[self._pending_written:due])
            except BlockingIOError:
                written = 0
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                written = 0
            with self._changed:
                self._pending_written += written
                if self._pending_written == len(self._pending):
                    self._frames_sent += 1
                    if self._pending_raw is None:
                        self._frames_damaged += 1
                    elif self._frame_log is not None:
                        self._frame_log.append((time.monotonic(), self._pending_raw))
                    self._changed.notify_all()
        return due


# ---------------------------------------------------------------------------- command line

def _wrench(t, seconds):
    """A slowly varying wrench, in N and Nm, within every type's range."""
    force = 20.0 if t.kind == PACKED12 else 50.0
    torque = 0.7 if t.kind == PACKED12 else 2.0
    return tuple([force * math.sin(2 * math.pi * seconds / p + k) for k, p in enumerate((7.0, 11.0, 13.0))]
                 + [torque * math.sin(2 * math.pi * seconds / p + k) for k, p in enumerate((5.0, 9.0, 17.0))])


def _lines(fd):
    """Text lines read straight from a descriptor (no buffered file object, whose lock a
    daemon thread could still hold when the interpreter shuts down)."""
    pending = b""
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            return
        if not chunk:
            if pending:
                yield pending.decode(errors="replace")
            return
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            yield line.decode(errors="replace")


def _serve_commands(sim, fd, quit_event):
    """Lines from `fd`: close, hangup, reopen, pause SECONDS, values v1,...,v6 (raw), quit."""
    for line in _lines(fd):
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "close":
                sim.close_master()
            elif words[0] == "hangup":
                sim.hangup()
            elif words[0] == "reopen":
                sim.reopen()
            elif words[0] == "pause" and len(words) == 2:
                sim.pause(float(words[1]))
            elif words[0] == "values" and len(words) == 2:
                sim.set_values(float(v) for v in words[1].split(","))
            elif words[0] == "quit":
                break
            else:
                print("commands: close, hangup, reopen, pause SECONDS, values v1,...,v6, quit", flush=True)
                continue
            print("ok %s, state %s, link %s -> %s" % (words[0], sim.state, sim.link_path, sim.slave_path),
                  flush=True)
        except Exception as e:  # a bad command must not end the substitute
            print("error: %s" % e, flush=True)
    else:
        return  # end of input: keep running
    quit_event.set()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Force/torque sensor substitute on a pseudo-terminal.")
    parser.add_argument("--type", type=int, required=True, choices=sorted(CATALOGUE), help="sensor type code")
    parser.add_argument("--rate", type=float, default=500.0, help="frames per second (default 500)")
    parser.add_argument("--link", help="link path under /dev/, name containing tty")
    parser.add_argument("--values", help="six comma-separated raw values (counts or floats)")
    parser.add_argument("--physical", action="store_true", help="--values are N and Nm, not raw")
    parser.add_argument("--wrench", action="store_true", help="slowly varying wrench for a demo")
    parser.add_argument("--pace-line", action="store_true", help="hold bytes to the line rate")
    parser.add_argument("--wait-command", action="store_true", help="stream only after the start command")
    parser.add_argument("--model", choices=MODELS, help="per-frame values of a data model (around --values)")
    parser.add_argument("--stray-every", type=float, default=0.0, help="seconds between bursts of stray bytes")
    parser.add_argument("--lose-byte-every", type=int, default=0, metavar="N",
                        help="every N-th frame loses one byte (an overrun)")
    parser.add_argument("--cut-frame-every", type=int, default=0, metavar="N",
                        help="before every N-th frame, the start of a frame cut short")
    parser.add_argument("--lone-mark-every", type=int, default=0, metavar="N",
                        help="after every N-th frame, the header pair or start byte alone")
    parser.add_argument("--non-finite-every", type=int, default=0, metavar="N",
                        help="float types: every N-th frame carries NaN or an infinity in one channel")
    parser.add_argument("--seed", type=int, default=1, help="seed of the model's noise, the stray bytes and the faults")
    parser.add_argument("--duration", type=float, help="seconds to run (default: until interrupted)")
    args = parser.parse_args(argv)

    t = CATALOGUE[args.type]
    values = None
    if args.values:
        values = [float(v) for v in args.values.split(",")]
        values = t.raw_from_physical(values) if args.physical else t.check_raw(values)
    frame_values = data_model(t.code, args.model, args.seed, values) if args.model else None

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    sim = SensorSubstitute(t.code, args.link, args.rate, values, args.pace_line, args.wait_command,
                           frame_values=frame_values, stray_every=args.stray_every, seed=args.seed,
                           lose_byte_every=args.lose_byte_every, cut_frame_every=args.cut_frame_every,
                           lone_mark_every=args.lone_mark_every, non_finite_every=args.non_finite_every)
    try:
        sim.start()
        print("%s (type %d) on %s -> %s; configure port name %s"
              % (t.name, t.code, sim.link_path, sim.slave_path, sim.port_name), flush=True)
        quit_event = threading.Event()
        threading.Thread(target=_serve_commands, args=(sim, 0, quit_event), daemon=True).start()
        began = time.monotonic()
        last_report = began
        reported_rx = 0
        while (args.duration is None or time.monotonic() - began < args.duration) and not quit_event.is_set():
            time.sleep(0.02)
            now = time.monotonic()
            if args.wrench:
                sim.set_values(t.raw_from_physical(_wrench(t, now - began)))
            rx = sim.received()
            if len(rx) > reported_rx:
                print("received: %s" % rx[reported_rx:].hex(" "), flush=True)
                reported_rx = len(rx)
            if now - last_report >= 1.0:
                last_report = now
                print("frames sent %d, dropped %d, values %s -> %s" % (
                    sim.frames_sent, sim.frames_dropped, sim.values,
                    ", ".join("%.6g" % v for v in sim.expected())), flush=True)
            if sim.error is not None:
                raise sim.error
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
