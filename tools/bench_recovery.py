#!/usr/bin/python3
"""Recovery and pace of the built daemon between its substitutes, at its own timings: halvornd
as deployed (30 s at the longest between passes, the 500 ms silence limit), the controller
substitute on 127.0.0.1:30004, the sensor substitute on a pseudo-terminal under /dev/.

    python3 tools/bench_recovery.py --daemon build/halvornd [--baseline OTHER/halvornd]
                                    [--json out.json] [--markdown out.md]

For each daemon given (the baseline first, so both run on the same machine within minutes):
- pace: type 0 at 460800 bit/s, frames near back to back, the controller taking in what it was
  sent every 0, 2, 8 and 20 ms (read_every_ms): packages per second, and the age of the newest
  value at each read (from the frame's last byte at the sensor to the read), median and p99;
- recovery, type 4 at 500 frames/s: seconds from a fault's end to the first package carrying
  the values the sensor sends since then: a 0.7 s sensor pause; the controller dropping its
  clients and accepting at once; a new configuration sent during the pause after failing
  passes; controller outages of 5 s and 12 s;
- a controller that stops reading: seconds until the daemon notices ("Controller connection
  lost") and packages the controller took in meanwhile.

Needs root (the /dev/ link) and the ports 4664 and 30004 free. A few minutes per daemon.
"""

import argparse
import json
import multiprocessing
import os
import statistics
import sys
import time

from bench_e2e import REPO, percentile, value_cycle
from halvorn.controller.substitute import ControllerSubstitute
from halvorn.rig import Failure, Rig
from halvorn.sensor.catalogue import CATALOGUE
from halvorn.waiting import wait_until

PORT = 30004


def _serve(conn, port, outputs, keep):
    controller = ControllerSubstitute("127.0.0.1", port, outputs=outputs, history=keep).start()
    conn.send("ready")
    while True:
        request = conn.recv()
        kind = request[0]
        if kind == "inputs":
            conn.send([(w, c, v) for w, c, v in controller.input_values() if w >= request[1]])
        elif kind == "faults":
            controller.set_faults(**request[1])
            conn.send("ok")
        elif kind == "drop":
            controller.drop_clients()
            conn.send(time.monotonic())
        elif kind == "outage":
            controller.stop()
            time.sleep(request[1])
            controller = ControllerSubstitute("127.0.0.1", port, outputs=outputs, history=keep).start()
            conn.send(time.monotonic())
        else:
            controller.stop()
            conn.send("stopped")
            return


class Controller:
    """The controller substitute in a process of its own, so that its receive times do not
    wait for the sensor substitute's thread; time.monotonic() is one clock for all processes."""

    def __init__(self, port, outputs, keep):
        context = multiprocessing.get_context("spawn")
        self._conn, child = context.Pipe()
        self._process = context.Process(target=_serve, args=(child, port, outputs, keep), daemon=True)
        self._process.start()
        if not self._conn.poll(15) or self._conn.recv() != "ready":
            self.stop()
            raise Failure("controller substitute process did not start")

    def ask(self, *request):
        self._conn.send(request)
        return self._conn.recv()

    def input_values(self, since=0.0):
        return self.ask("inputs", since)

    def stop(self):
        if self._process.is_alive():
            try:
                self._conn.send(("stop",))
                self._conn.poll(5) and self._conn.recv()
            except OSError:
                pass
            self._process.join(5)


def rig_for(daemon, keep, log):
    return Rig(binary=daemon, log_path=log, keep=keep, make_controller=Controller)


# ---------------------------------------------------------------------------- pace

def pace(daemon, log, seconds, paces=(0, 2, 8, 20)):
    t = CATALOGUE[0]
    table = value_cycle(t)
    position = [0]

    def next_values():
        position[0] = (position[0] + 1) % len(table)
        return table[position[0]]

    frame_time = t.frame_size * t.byte_time
    rig = rig_for(daemon, int(seconds * 400) + 4000, log)
    figures = []
    try:
        rig.start(0, values=table[0], rate_hz=0.9 / frame_time, frame_values=next_values,
                  frame_log=int((seconds + 5) / frame_time))
        known = {tuple(t.expected(raw)) for raw in table}
        if not wait_until(lambda: any(tuple(v) in known for _, _, v in rig.controller.input_values(time.monotonic() - 0.2)),
                        15.0):
            raise Failure("pace: no sensor values reached the controller; see %s" % log)
        for every in paces:
            rig.controller.ask("faults", {"read_every_ms": float(every)})
            time.sleep(1.0)
            t0 = time.monotonic()
            time.sleep(seconds)
            t1 = time.monotonic()
            packages = [(w, tuple(v)) for w, _, v in rig.controller.input_values(t0) if w <= t1]
            written = {}
            for when, raw in rig.sensor.sent_frames():
                written.setdefault(tuple(t.expected(raw)), []).append(when)
            # One read takes in everything waiting: packages noted within half a millisecond
            # of each other came in one read; its newest value is the last of them.
            ages, group = [], []
            for when, values in packages + [(float("inf"), None)]:
                if group and when - group[-1][0] > 0.0005:
                    read_at, newest = group[-1]
                    frames = [w for w in written.get(newest, []) if w <= read_at]
                    if frames:
                        ages.append((read_at - frames[-1]) * 1e3)
                    group = []
                group.append((when, values))
            figures.append({"read_every_ms": every, "packages_per_s": len(packages) / (t1 - t0),
                            "reads": len(ages), "age_median_ms": statistics.median(ages) if ages else None,
                            "age_p99_ms": percentile(ages, 99) if ages else None})
            print("  pace %2d ms: %5.0f packages/s, newest value at a read %.1f ms (median), %.1f ms (p99)"
                  % (every, figures[-1]["packages_per_s"], figures[-1]["age_median_ms"] or -1,
                     figures[-1]["age_p99_ms"] or -1), flush=True)
        rig.controller.ask("faults", {"read_every_ms": 0.0})
    finally:
        rig.stop()
    return figures


# ---------------------------------------------------------------------------- recovery

def recovery(daemon, log, outages=(5.0, 12.0)):
    t = CATALOGUE[4]
    rig = rig_for(daemon, 20000, log)
    figures = {}
    serial = [100]

    def fresh_after(cleared, timeout=60.0):
        """Seconds from `cleared` until the controller gets the values set now."""
        serial[0] += 1
        raw = (serial[0], 2, 3, 4, 5, 6)
        rig.sensor.set_values(raw)
        expected = tuple(t.expected(raw))
        got = wait_until(lambda: [w for w, _, v in rig.controller.input_values(cleared) if tuple(v) == expected],
                         timeout + max(0.0, cleared - time.monotonic()), step=0.02)
        return round(got[0] - cleared, 2) if got else None

    try:
        rig.start(4, rate_hz=500.0)
        if fresh_after(time.monotonic(), 15.0) is None:
            raise Failure("recovery: no sensor values reached the controller; see %s" % log)
        rig.sensor.pause(0.7)
        figures["sensor pause 0.7 s"] = fresh_after(time.monotonic() + 0.7)
        time.sleep(1.0)
        figures["controller drops its clients, accepts at once"] = fresh_after(rig.controller.ask("drop"))
        time.sleep(1.0)
        # A configuration naming a device that is not there, taken up once the running engine
        # ends (the controller drops it); passes then fail and the pause grows.
        rig.call("set_config", 4, "127.0.0.1", "ttyHALVORNmissing%d" % os.getpid())
        rig.controller.ask("drop")
        time.sleep(5.0)
        rig.call("set_config", 4, "127.0.0.1", rig.sensor.port_name)
        figures["new configuration during the pause"] = fresh_after(time.monotonic())
        for seconds in outages:
            time.sleep(2.0)
            back = rig.controller.ask("outage", seconds)
            figures["controller away %.0f s" % seconds] = fresh_after(back)
        for name, value in figures.items():
            print("  %-48s %s" % (name, "%.2f s" % value if value is not None else "never (60 s)"), flush=True)
    finally:
        rig.stop()
    return figures


def unread(daemon, log, limit=90.0):
    """A controller that stops reading: seconds until the daemon ends the run."""
    rig = rig_for(daemon, 40000, log)
    try:
        rig.start(4, rate_hz=500.0)
        if not wait_until(lambda: rig.controller.input_values(time.monotonic() - 0.2), 15.0):
            raise Failure("unread: nothing reached the controller; see %s" % log)
        time.sleep(1.0)
        lost_before = open(log, "rb").read().count(b"Controller connection lost")
        stopped = time.monotonic()
        rig.controller.ask("faults", {"stop_reading": True})
        noticed = wait_until(lambda: open(log, "rb").read().count(b"Controller connection lost") > lost_before,
                             limit, step=0.05)
        seconds = round(time.monotonic() - stopped, 1) if noticed else None
        print("  controller stops reading: noticed after %s" % ("%.1f s" % seconds if seconds else "> %.0f s" % limit),
              flush=True)
        return {"noticed_after_s": seconds}
    finally:
        rig.stop()


def measure(daemon, log, seconds, unread_limit):
    print("%s" % daemon, flush=True)
    return {"daemon": daemon, "pace": pace(daemon, log, seconds), "recovery": recovery(daemon, log),
            "unread": unread(daemon, log, unread_limit)}


def markdown(results):
    labels = [r["label"] for r in results]
    lines = ["| controller reads every | " + " | ".join("%s: packages/s, newest value median / p99" % l for l in labels)
             + " |", "|---|" + "---|" * len(results)]
    for i, row in enumerate(results[0]["pace"]):
        cells = []
        for r in results:
            p = r["pace"][i]
            cells.append("%.0f /s, %.1f / %.1f ms" % (p["packages_per_s"], p["age_median_ms"] or -1, p["age_p99_ms"] or -1))
        lines.append("| %d ms | %s |" % (row["read_every_ms"], " | ".join(cells)))
    lines += ["", "| fresh values again after | " + " | ".join(labels) + " |", "|---|" + "---|" * len(results)]
    for name in results[0]["recovery"]:
        cells = ["%.2f s" % r["recovery"][name] if r["recovery"].get(name) is not None else "none in 60 s"
                 for r in results]
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    cells = ["%.1f s" % r["unread"]["noticed_after_s"] if r["unread"]["noticed_after_s"] else "not within the limit"
             for r in results]
    lines.append("| (a controller that stops reading is noticed after) | %s |" % " | ".join(cells))
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", default=os.path.join(REPO, "build", "halvornd"))
    parser.add_argument("--baseline", help="another build of halvornd, measured first")
    parser.add_argument("--baseline-label", default="baseline")
    parser.add_argument("--label", default="this build")
    parser.add_argument("--seconds", type=float, default=5.0, help="window per controller pace")
    parser.add_argument("--unread-limit", type=float, default=90.0,
                        help="seconds to wait for a controller that stops reading to be noticed")
    parser.add_argument("--log", default=os.path.join(REPO, "build", "bench-recovery-halvornd.log"))
    parser.add_argument("--json")
    parser.add_argument("--markdown")
    args = parser.parse_args(argv)
    results = []
    try:
        if args.baseline:
            results.append(dict(measure(args.baseline, args.log, args.seconds, args.unread_limit), label=args.baseline_label))
        results.append(dict(measure(args.daemon, args.log, args.seconds, args.unread_limit), label=args.label))
    except Failure as failure:
        print("bench_recovery: %s" % failure, file=sys.stderr)
        return 1
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)
    text = markdown(results)
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
