#!/usr/bin/env python3
"""What a USB serial adapter's latency timer adds between the sensor and the controller.

The built halvornd between the substitutes, as in the end-to-end bench, with an emulated FTDI
chip between the sensor substitute's pseudo-terminal and the daemon's: received bytes are handed
on when 62 have gathered (one full-speed USB packet) or when the latency timer runs out, 16 ms
by default and 1 ms in low-latency mode; "direct" hands every byte on at once (the pseudo-
terminal alone, as the end-to-end figures are measured). A pseudo-terminal has no low-latency
mode of its own, so the chip's two timers are emulated rather than asked for.

    python3 tools/bench_adapter.py [--types 8,1,0] [--seconds 5]

Run as root and alone: it uses ports 4664 and 30004 (a private network namespace will do:
unshare --net sh -c 'ip link set lo up && python3 tools/bench_adapter.py').
"""

import argparse
import multiprocessing
import os
import pty
import select
import time
import tty
import types

from bench_e2e import REPO, ControllerProcess, value_cycle, wait_until, window_figures
from halvorn.rig import Failure, Rig
from halvorn.sensor.catalogue import CATALOGUE

PACKET_BYTES = 62  # payload of a full-speed FTDI chip's 64-byte packet


class EmulatedAdapter:
    """Relays the sensor's line to a pseudo-terminal of its own, linked under /dev/, holding the
    bytes as the chip does with `timer_s` (None: hands each byte on at once). What the daemon
    writes (the start command) goes to the sensor at once. The relay is a process of its own:
    a thread beside the sensor substitute's would wait for the interpreter's lock for up to its
    5-ms switch interval, a delay no adapter has."""

    def __init__(self, sensor_link, link_path, timer_s):
        self.timer_s = timer_s
        self.link_path = link_path
        self._sensor = os.open(sensor_link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self._sensor)
        self._master, self._slave = pty.openpty()
        tty.setraw(self._slave)
        os.set_blocking(self._master, False)
        if os.path.lexists(link_path):
            os.unlink(link_path)
        os.symlink(os.ttyname(self._slave), link_path)
        self._stop = multiprocessing.get_context("fork").Event()
        self._process = multiprocessing.get_context("fork").Process(target=self._run, daemon=True)
        self._process.start()

    def _hand_on(self, data):
        while data:
            try:
                data = data[os.write(self._master, data):]
            except BlockingIOError:
                time.sleep(0.0005)

    def _run(self):
        poller = select.poll()
        poller.register(self._sensor, select.POLLIN)
        poller.register(self._master, select.POLLIN)
        held = bytearray()
        tick = time.monotonic()
        while not self._stop.is_set():
            timeout_ms = 50
            if self.timer_s is not None:
                timeout_ms = max(0, int((tick + self.timer_s - time.monotonic()) * 1000 + 0.999))
            for fd, _ in poller.poll(timeout_ms):
                try:
                    data = os.read(fd, 4096)
                except (BlockingIOError, OSError):
                    continue
                if fd == self._master:
                    os.write(self._sensor, data)
                elif self.timer_s is None:
                    self._hand_on(data)
                else:
                    held += data
                    while len(held) >= PACKET_BYTES:
                        self._hand_on(bytes(held[:PACKET_BYTES]))
                        del held[:PACKET_BYTES]
                        tick = time.monotonic()  # a packet sent starts the timer again
            if self.timer_s is not None and time.monotonic() >= tick + self.timer_s:
                if held:
                    self._hand_on(bytes(held))
                    held.clear()
                tick = time.monotonic()

    def close(self):
        self._stop.set()
        self._process.join(2.0)
        if self._process.is_alive():
            self._process.kill()
            self._process.join(2.0)
        if os.path.lexists(self.link_path):
            os.unlink(self.link_path)
        for fd in (self._sensor, self._master, self._slave):
            os.close(fd)


def measure(code, timer_s, seconds, controller, daemon_path):
    t = CATALOGUE[code]
    table = value_cycle(t)
    cycle = iter(table * 1000)
    frame_time = t.frame_size * t.byte_time
    # The shared controller stays up from one measurement to the next.
    rig = Rig(binary=daemon_path, args=["--quiet"], controller=controller, new_session=True,
              log_path=os.path.join(REPO, "build", "bench-adapter-halvornd.log"))
    adapter = None
    try:
        sensor = rig.add_sensor(code, "ttyHALVORNbench%d" % os.getpid(), rate_hz=0.9 / frame_time, values=table[0],
                                pace_line=True, frame_values=lambda: next(cycle),
                                frame_log=int((seconds + 10) / frame_time))
        adapter = EmulatedAdapter(sensor.link_path, "/dev/ttyHALVORNadapter%d" % os.getpid(), timer_s)
        try:
            rig.start_daemon()
        except AssertionError as e:
            raise Failure("the daemon's service did not answer: %s" % str(e).splitlines()[0]) from None
        rig.configure(code, os.path.basename(adapter.link_path))
        known = {tuple(t.expected(raw)) for raw in table}
        if not wait_until(lambda: any(tuple(v) in known for _, _, v in
                                      controller.input_values(time.monotonic() - 0.2)), 15.0):
            raise Failure("type %d: no values reached the controller" % code)
        time.sleep(0.5)
        t0 = time.monotonic()
        time.sleep(seconds)
        t1 = time.monotonic()
        figures = window_figures(t, types.SimpleNamespace(controller=controller, sensor=sensor), t0, t1)
        figures["fresh_per_s"] = figures["frames_delivered"] / (t1 - t0)
        return figures
    finally:
        rig.stop()
        if adapter is not None:
            adapter.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--types", default="8,1,0")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--daemon", default=os.path.join(REPO, "build", "halvornd"))
    args = parser.parse_args()
    controller = ControllerProcess(30004, {"actual_TCP_force": [0.0] * 6, "ft_raw_wrench": [0.0] * 6},
                                   int(args.seconds * 400) + 2000)
    print("| type | line rate | hand-over | latency median / p99 / max ms | packages/s | fresh frames a second |")
    print("|---|---|---|---|---|---|")
    try:
        for code in [int(c) for c in args.types.split(",")]:
            for label, timer_s in (("direct", None), ("timer 16 ms", 0.016), ("timer 1 ms", 0.001)):
                f = measure(code, timer_s, args.seconds, controller, args.daemon)
                lat = f["latency_ms"]
                print("| %d | %d | %s | %.2f / %.2f / %.2f | %.1f | %.0f |" % (
                    code, CATALOGUE[code].line_rate, label, lat["median"], lat["p99"], lat["max"],
                    f["packages_per_s"], f["fresh_per_s"]), flush=True)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
