"""Force/torque sensor substitute on a pseudo-terminal.

Stands in for any serial sensor of the catalogue (halvorn.sensor.catalogue) so the daemon can
be run without one. It opens a pseudo-terminal, links the slave side under /dev/ with a name that
contains "tty" (so the daemon's port discovery finds it), records every byte the daemon writes
(the start command) and streams frames built from the values it is given.

Besides the values of a data model, the substitute can put random stray bytes between frames
every so often (``stray_every``), fall silent for a while (``pause()``), stream a type other
than the one the daemon is configured for, and send the faults of a bad line or sensor
(halvorn.sensor.line_faults: a byte lost, a frame cut short, a lone mark, a byte after the frame,
a non-finite value).
A frame that lost a byte is not in the frame log (no whole frame with its values went out); a
cut frame carries random values and is not logged either.

    sim = SensorSubstitute(1, link_path="/dev/ttyHALVORNa", rate_hz=500, values=(100, ...))
    sim.start()                      # pty + link, streaming
    ...                              # daemon configured with port name sim.port_name
    sim.wait_for_received(11, 5.0); sim.received()   # the start command
    sim.hangup(); sim.reopen(); sim.close_master(); sim.reopen()
    sim.unplug(); sim.reopen()       # the link gone meanwhile, as a pulled USB adapter's node
    sim.pause(2.0)                   # no frames for two seconds
    sim.stop()                       # or use it as a context manager

tools/sensor_sim.py runs one from the command line.

What the daemon's side sees (Linux 6.x): when the master is closed, a read that is blocked at
that moment fails with EIO, and every later read returns 0 (end of file); after a hangup
(TIOCVHANGUP, needs root) every read returns 0, also one that was blocked. In both cases
writes from the daemon's side fail with EIO and the descriptor stays useless until it is closed.
"""

import atexit
import collections
import errno
import fcntl
import os
import queue
import random
import select
import termios
import threading
import time
import weakref

from halvorn.sensor.catalogue import sensor_type
from halvorn.sensor.line_faults import LineFaults

# Not exported by every Python's termios module; the value is the same on all Linux ports.
TIOCVHANGUP = getattr(termios, "TIOCVHANGUP", 0x5437)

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

    type_code   the sensor's type code, a row of the catalogue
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
    burst_frames, burst_quiet  send in bursts: after every burst_frames frames (0: never) nothing
                for burst_quiet seconds from the end of the last one
    lose_byte_every, cut_frame_every, lone_mark_every, non_finite_every, extra_byte_every
                the faults of the module text, each at every this many frames (0: never)
    seed        of the stray bytes' and the faults' generators, so that a run can be repeated
    """

    def __init__(self, type_code, link_path=None, rate_hz=500.0, values=None, pace_line=False,
                 wait_for_command=False, frame_values=None, frame_log=0, stray_every=0.0, seed=1,
                 start_delay=0.0, burst_frames=0, burst_quiet=0.0, lose_byte_every=0, cut_frame_every=0,
                 lone_mark_every=0, non_finite_every=0, extra_byte_every=0):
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
                                  non_finite_every, extra_byte_every)
        self._frames_damaged = 0
        self._paused_until = 0.0
        self._burst_frames = int(burst_frames)
        self._burst_quiet = float(burst_quiet)
        self._frames_built = 0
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

    def unplug(self):
        """Closes the sensor's side and removes the link, as the node of a USB adapter vanishes
        when it is pulled out; reopen() plugs it in again."""
        self._call(self._do_unplug)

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

    def _do_unplug(self):
        self._do_close_master()
        self._remove_link()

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
            now = time.monotonic()
            if self._pending_written < len(self._pending) and self._master >= 0 and self._state != "master_closed":
                self._write_due(now)  # a pause lets the frame in progress finish
            if self._paused_until > now:
                return min(idle, max(0.0005, self._paused_until - now))  # streaming again on time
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
                    self._frames_built += 1
                    if self._burst_frames and self._frames_built % self._burst_frames == 0:
                        ends = self._pending_t0 + (len(self._pending) * self.type.byte_time if self.pace_line else 0.0)
                        self._paused_until = max(self._paused_until, ends + self._burst_quiet)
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

