#!/usr/bin/python3
"""Live demo: the built halvornd between the controller substitute (127.0.0.1:30004) and a
sensor substitute on a pseudo-terminal under /dev/, configured over XML-RPC as a front end
does it, redrawn a few times a second in the terminal.

    python3 tools/demo.py [--type N] [--seconds N] [--daemon build/halvornd] [--log FILE]
                          [--record FILE.csv]

The view shows the daemon's own diagnostics (get_diagnostics) beside what the substitutes
saw. The demo records every package sent to the controller (get_recent_values) and, when it
stops, writes the last 10 s of them as CSV and draws them (FILE.png beside the CSV; gnuplot).

Stops on Ctrl-C (or SIGTERM, or after --seconds) and then stops the daemon, the sensor (its
/dev/ link goes with it) and the controller. Standard library only, plus gnuplot for the plot;
scripts/demo.sh builds everything first and runs this.

The three processes are started and stopped by halvorn.rig.Rig, the rig of the soak, the
benchmarks and the tests too.
"""

import argparse
import collections
import math
import os
import signal
import sys
import time
import xmlrpc.client

from halvorn import recording as halvorn_recording
from halvorn.rig import Failure, Rig
from halvorn.sensor.catalogue import CATALOGUE, PACKED12

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AXES = ("Fx", "Fy", "Fz", "Tx", "Ty", "Tz")
# The daemon's log is cut back to empty when it grows past this (it prints ~40 kB/s).
LOG_LIMIT = 64 << 20
RECORD_SECONDS = 10.0


def wrench(kind, seconds):
    """A slowly varying wrench in N and Nm, within every sensor type's range."""
    force = 20.0 if kind == PACKED12 else 50.0
    torque = 0.7 if kind == PACKED12 else 2.0
    return ([force * math.sin(2 * math.pi * seconds / p + k) for k, p in enumerate((7.0, 11.0, 13.0))]
            + [torque * math.sin(2 * math.pi * seconds / p + k) for k, p in enumerate((5.0, 9.0, 17.0))])


# ---------------------------------------------------------------------------- the live view

def row(values, fmt="%10.4f"):
    if not values:
        return "(none yet)"
    return "  ".join("%s %s" % (a, fmt % v) for a, v in zip(AXES, values))


def text_values(text):
    try:
        return [float(v) for v in text.split(",")] if text else []
    except ValueError:
        return []


class View:
    def __init__(self, rig, out):
        self.rig = rig
        self.out = out
        self.tty = out.isatty()
        self.recent_expected = collections.deque(maxlen=200)

    def draw(self, elapsed, limit):
        rig = self.rig
        t = rig.type
        now = time.monotonic()
        arrived = rig.controller.input_values()
        latest = list(arrived[-1][2]) if arrived else []
        rate = sum(1 for when, _, _ in arrived if when > now - 1.0)
        sent = rig.sensor.expected()
        exact = bool(latest) and tuple(latest) in self.recent_expected
        status = rig.call("get_message")
        force = rig.call("get_actual_TCP_force")
        raw = rig.call("get_ft_raw_wrench")
        lines = [
            "halvornd demo: sensor type %d %s, %d bit/s, %d-byte frames, %s"
            % (t.code, t.name, t.line_rate, t.frame_size, rig.sensor.port_name),
            "%.1f s%s   (Ctrl-C stops)" % (elapsed, "" if limit is None else " of %.0f" % limit),
            "",
            "status message      %s" % (status or "(empty)"),
            "",
            "sensor sends        %s" % row(sent),
            "controller gets     %s" % row(latest),
            "                    %d packages in the last second, %s" % (
                rate, "values match the sensor's" if exact else
                "zeros until the first frame" if latest and not any(latest) else "values differ"),
            "",
            "feedback read back over XML-RPC (controller outputs)",
            "actual_TCP_force    %s" % row(text_values(force)),
            "ft_raw_wrench       %s" % row(text_values(raw)),
            "",
            "frames sent by the sensor %d; daemon output in %s" % (rig.sensor.frames_sent, rig.log_path),
            "",
            "the daemon's diagnostics (get_diagnostics)",
        ] + halvorn_recording.diagnostics_lines(rig.call("get_diagnostics"))
        if self.tty:
            self.out.write("\033[H\033[J")
        self.out.write("\n".join(lines) + "\n" + ("" if self.tty else "\n"))
        self.out.flush()


class Recording:
    """Every package the daemon sends, polled a few times a second; keeps the last seconds."""

    def __init__(self, rig, seconds=RECORD_SECONDS):
        self.seconds = seconds
        self.rows = collections.deque(maxlen=int(seconds * 400))  # more than 250 a second
        self.recorder = halvorn_recording.Recorder(rig.call, self.rows.extend).start()

    def poll(self):
        self.recorder.poll()

    def write(self, csv_path):
        """Writes the last seconds and their plot (beside the CSV); returns the lines to print."""
        rows = list(self.rows)
        if not rows:
            return ["no packages were sent, so there is nothing to record"]
        last = int(rows[-1][1])
        rows = [r for r in rows if last - int(r[1]) <= self.seconds * 1e6]
        os.makedirs(os.path.dirname(os.path.abspath(csv_path)), exist_ok=True)
        halvorn_recording.write_csv(csv_path, rows)
        lines = ["recording: %d packages sent in the last %.1f s in %s" % (len(rows), (last - int(rows[0][1])) / 1e6,
                                                                            csv_path)]
        if self.recorder.missed:
            lines.append("(%d packages were missed while the demo was busy)" % self.recorder.missed)
        png_path = os.path.splitext(csv_path)[0] + ".png"
        try:
            halvorn_recording.plot(csv_path, png_path)
            lines.append("plot of forces and torques: %s" % png_path)
        except (RuntimeError, ValueError, OSError) as e:
            lines.append("no plot: %s" % e)
        return lines


def run(args):
    rig = Rig(binary=args.daemon or os.path.join(REPO, "build", "halvornd"),
              log_path=args.log or os.path.join(REPO, "build", "demo-halvornd.log"), keep=1000, new_session=True)
    recording = None
    view = View(rig, sys.stdout)
    t = CATALOGUE[args.type]

    def on_signal(signum, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    raw = t.raw_from_physical(wrench(t.kind, 0.0))
    try:
        rig.start(t.code, values=raw)
        recording = Recording(rig)
        began = time.monotonic()
        next_draw = began
        next_poll = began
        draw_every = 0.25 if view.tty else 1.0
        while args.seconds is None or time.monotonic() - began < args.seconds:
            elapsed = time.monotonic() - began
            # New sensor values every 20 ms; the controller reports back what it measured.
            raw = t.raw_from_physical(wrench(t.kind, elapsed))
            rig.sensor.set_values(raw)
            view.recent_expected.append(tuple(t.expected(raw)))
            arrived = rig.controller.input_values()
            if arrived:
                measured = list(arrived[-1][2])
                rig.controller.set_outputs({"actual_TCP_force": measured,
                                            "ft_raw_wrench": [2.0 * v for v in measured]})
            if not rig.daemon_running():
                raise Failure("halvornd ended with status %s; see %s" % (rig.process.returncode, rig.log_path))
            if rig.sensor.error is not None:
                raise Failure("sensor substitute failed: %s" % rig.sensor.error)
            if time.monotonic() >= next_poll:
                recording.poll()
                next_poll += 0.2
            if time.monotonic() >= next_draw:
                view.draw(elapsed, args.seconds)
                next_draw += draw_every
                rig.keep_log_small(LOG_LIMIT)
            time.sleep(0.02)
        print("demo ran %.1f s" % (time.monotonic() - began))
        return 0
    except KeyboardInterrupt:
        print("\nstopped")
        return 0
    except (Failure, OSError, xmlrpc.client.Error) as e:
        print("demo: %s" % e, file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not cut the clean-up short
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if recording is not None and rig.daemon_running():
            try:
                recording.poll()
            except (OSError, xmlrpc.client.Error):
                pass  # the packages polled so far are still written
        rig.stop()
        if recording is not None:
            print("\n".join(recording.write(args.record)))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Live demo of halvornd between its two substitutes.")
    parser.add_argument("--type", type=int, default=0, choices=sorted(CATALOGUE),
                        help="sensor type code (default 0, a 460800 bit/s float sensor)")
    parser.add_argument("--seconds", type=float, help="stop after this many seconds (default: Ctrl-C)")
    parser.add_argument("--daemon", help="daemon binary (default build/halvornd)")
    parser.add_argument("--log", help="file for the daemon's output (default build/demo-halvornd.log)")
    parser.add_argument("--record", default=os.path.join(REPO, "build", "demo-recording.csv"),
                        help="CSV file for the last %.0f s of packages sent; the plot goes beside it as"
                             " .png (default build/demo-recording.csv)" % RECORD_SECONDS)
    args = parser.parse_args(argv)
    if args.seconds is not None and args.seconds <= 0:
        parser.error("--seconds must be positive")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
