#!/usr/bin/python3
"""Force/torque sensor substitute on a pseudo-terminal, from the command line (the substitute
itself: halvorn.sensor.substitute; the sensor types: halvorn.sensor.catalogue).

    python3 tools/sensor_sim.py --type 0 --rate 500 --link /dev/ttyHALVORN0 --values 1.5,2,3,4,5,6
    python3 tools/sensor_sim.py --type 1 --wrench     # slowly varying wrench for a demo
    python3 tools/sensor_sim.py --type 4 --model near-pattern --stray-every 0.3
    python3 tools/sensor_sim.py --type 1 --model rest --lose-byte-every 10

and type close, hangup, reopen, "pause SECONDS", "values v1,...,v6" or quit on its standard input.
"""

import argparse
import math
import os
import signal
import sys
import threading
import time

from halvorn.sensor.catalogue import CATALOGUE, MODELS, PACKED12, data_model
from halvorn.sensor.substitute import SensorSubstitute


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
    parser.add_argument("--extra-byte-every", type=int, default=0, metavar="N",
                        help="after every N-th frame, one byte of any value (1: a check byte after each)")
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
                           lone_mark_every=args.lone_mark_every, non_finite_every=args.non_finite_every,
                           extra_byte_every=args.extra_byte_every)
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
