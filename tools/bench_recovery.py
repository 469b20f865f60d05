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

import bench_faults
from bench_e2e import REPO, percentile, value_cycle
from halvorn.controller.substitute import ControllerSubstitute
from halvorn.netns import own_loopback
from halvorn.rig import Failure, Rig
from halvorn.sensor.catalogue import CATALOGUE
from halvorn.waiting import wait_until

PORT = 30004


def _serve(conn, port, outputs, keep, host):
    controller = ControllerSubstitute(host, port, outputs=outputs, history=keep).start()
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
            controller = ControllerSubstitute(host, port, outputs=outputs, history=keep).start()
            conn.send(time.monotonic())
        else:
            controller.stop()
            conn.send("stopped")
            return


class Controller:
    """The controller substitute in a process of its own, so that its receive times do not
    wait for the sensor substitute's thread; time.monotonic() is one clock for all processes."""

    def __init__(self, port, outputs, keep, host="127.0.0.1"):
        context = multiprocessing.get_context("spawn")
        self._conn, child = context.Pipe()
        self._process = context.Process(target=_serve, args=(child, port, outputs, keep, host), daemon=True)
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

def _pause(rig):
    rig.sensor.pause(0.7)
    return time.monotonic() + 0.7


def _drop(rig):
    time.sleep(1.0)
    return rig.controller.ask("drop")


def _new_configuration(rig):
    # A configuration naming a device that is not there, taken up once the running engine
    # ends (the controller drops it); passes then fail and the pause grows.
    time.sleep(1.0)
    rig.call("set_config", 4, "127.0.0.1", "ttyHALVORNmissing%d" % os.getpid())
    rig.controller.ask("drop")
    time.sleep(5.0)
    rig.call("set_config", 4, "127.0.0.1", rig.sensor.port_name)
    return time.monotonic()


def _outage(seconds):
    def fault(rig):
        time.sleep(2.0)
        return rig.controller.ask("outage", seconds)
    return fault


def _unplug(seconds, reapply=False):
    """The sensor's USB adapter pulled out (its node gone) and plugged in again; with reapply,
    a front end then sends the same configuration again at once."""
    def fault(rig):
        time.sleep(2.0)
        rig.sensor.unplug()
        time.sleep(seconds)
        rig.sensor.reopen()
        back = time.monotonic()
        if reapply:
            rig.call("set_config", 4, "127.0.0.1", rig.sensor.port_name)
        return back
    return fault


# Each fault: its row in the table, and what does it; returns when the fault ended.
FAULTS = {
    "pause": ("sensor pause 0.7 s", _pause),
    "drop": ("controller drops its clients, accepts at once", _drop),
    "newconfig": ("new configuration during the pause", _new_configuration),
    "away5": ("controller away 5 s", _outage(5.0)),
    "away8": ("controller away 8 s", _outage(8.0)),
    "away12": ("controller away 12 s", _outage(12.0)),
    "away20": ("controller away 20 s", _outage(20.0)),
    "away100": ("controller away 100 s", _outage(100.0)),
    "unplug10": ("sensor's adapter unplugged 10 s", _unplug(10.0)),
    "unplug20": ("sensor's adapter unplugged 20 s", _unplug(20.0)),
    "reapply": ("unplugged 20 s, the same configuration applied again at the replug", _unplug(20.0, reapply=True)),
}
DEFAULT_FAULTS = "pause,drop,newconfig,away5,away12"


def recovery(daemon, log, faults=DEFAULT_FAULTS.split(",")):
    """Type 4 at 500 frames/s; seconds from each fault's end to the first package carrying the
    values the sensor sends since then."""
    t = CATALOGUE[4]
    rig = rig_for(daemon, 200000, log)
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
        for key in faults:
            name, fault = FAULTS[key]
            fresh_after(time.monotonic())  # streaming again before the next fault
            load = os.getloadavg()[0]
            figures[name] = {"s": fresh_after(fault(rig)), "load": load}
            print("  %-48s %s (load %.1f)" % (name, "%.2f s" % figures[name]["s"] if figures[name]["s"] is not None
                                               else "never (60 s)", load), flush=True)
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


PARTS = ("pace", "recovery", "unread", "quiet", "cuts", "read")


def measure(daemon, args, parts, testing_daemon=None):
    """The parts asked for, on one build; testing_daemon: its testing binary, for the read part
    through its seam beside strace."""
    print("%s" % daemon, flush=True)
    log = args.log
    out = {}
    for part in parts:
        if part == "pace":
            out[part] = pace(daemon, log, args.seconds)
        elif part == "recovery":
            out[part] = recovery(daemon, log, args.faults.split(","))
        elif part == "unread":
            out[part] = unread(daemon, log, args.unread_limit)
        elif part == "quiet":
            out[part] = bench_faults.quiet(daemon, log, Controller)
        elif part == "cuts":
            out[part] = bench_faults.cuts(daemon, log, Controller)
        elif part == "read":
            out[part] = {"strace": bench_faults.failed_read(daemon, log, Controller)}
            if testing_daemon:
                out[part]["seam"] = bench_faults.failed_read(testing_daemon, log, Controller, ["--fail-read-on-sigusr2"])
        if part in ("quiet", "cuts", "read"):
            for name, row in out[part].items():
                print("  %s %s: %s" % (part, name, row), flush=True)
    return out


def markdown(results, part):
    """The table of one part: every build beside the others, every round of a build in its cell."""
    labels = [r["label"] for r in results]
    rounds = lambda r: [x[part] for x in r["rounds"]]
    if part == "pace":
        lines = ["| controller reads every | " + " | ".join("%s: packages/s, newest value median / p99" % l
                                                         for l in labels) + " |", "|---|" + "---|" * len(results)]
        for i, row in enumerate(rounds(results[0])[-1]):
            cells = []
            for r in results:
                p = rounds(r)[-1][i]
                cells.append("%.0f /s, %.1f / %.1f ms" % (p["packages_per_s"], p["age_median_ms"] or -1,
                                                          p["age_p99_ms"] or -1))
            lines.append("| %d ms | %s |" % (row["read_every_ms"], " | ".join(cells)))
        return "\n".join(lines) + "\n"
    if part == "recovery":
        lines = ["| fresh values again after | " + " | ".join(labels) + " | load average |",
                 "|---|" + "---|" * (len(results) + 1)]
        for name in rounds(results[0])[0]:
            cells = [", ".join("%.2f s" % x[name]["s"] if x[name]["s"] is not None else "none in 60 s"
                               for x in rounds(r)) for r in results]
            every = [x[name]["load"] for r in results for x in rounds(r)]
            lines.append("| %s | %s | %.1f to %.1f |" % (name, " | ".join(cells), min(every), max(every)))
        return "\n".join(lines) + "\n"
    if part == "unread":
        cells = [", ".join("%.1f s" % x["noticed_after_s"] if x["noticed_after_s"] else "not within the limit"
                           for x in rounds(r)) for r in results]
        return "| a controller that stops reading is noticed after | %s |\n|---|%s\n" % (
            " | ".join(cells), "---|" * len(results))
    return bench_faults.markdown(labels, [rounds(r) for r in results], part)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", default=os.path.join(REPO, "build", "halvornd"))
    parser.add_argument("--baseline", help="another build of halvornd, measured first in every round")
    parser.add_argument("--baseline-label", default="baseline")
    parser.add_argument("--label", default="this build")
    parser.add_argument("--testing-daemon", help="this build's halvornd_testing: a failed read also through its seam")
    parser.add_argument("--parts", default="pace,recovery,unread", help="of %s" % ", ".join(PARTS))
    parser.add_argument("--faults", default=DEFAULT_FAULTS, help="recovery after these faults, of %s" % ", ".join(FAULTS))
    parser.add_argument("--rounds", type=int, default=1, help="rounds, each measuring every build in turn")
    parser.add_argument("--seconds", type=float, default=5.0, help="window per controller pace")
    parser.add_argument("--unread-limit", type=float, default=90.0,
                        help="seconds to wait for a controller that stops reading to be noticed")
    parser.add_argument("--log", default=os.path.join(REPO, "build", "bench-recovery-halvornd.log"))
    parser.add_argument("--own-network", action="store_true",
                        help="run in a network namespace of its own, where the daemon's fixed ports are free")
    parser.add_argument("--json")
    parser.add_argument("--markdown", help="every part's table, one after the other")
    parser.add_argument("--markdown-dir", help="each part's table in PART.md here")
    parser.add_argument("--from-json", help="measure nothing: the tables of a run saved with --json")
    args = parser.parse_args(argv)
    parts = args.parts.split(",")
    if args.from_json:
        with open(args.from_json) as saved:
            results = json.load(saved)
        return write_tables(results, [p for p in parts if p in results[0]["rounds"][0]], args)
    if set(parts) - set(PARTS) or set(args.faults.split(",")) - set(FAULTS):
        parser.error("unknown part or fault")
    if args.own_network:
        own_loopback()
    builds = ([(args.baseline_label, args.baseline, None)] if args.baseline else []) + [
        (args.label, args.daemon, args.testing_daemon)]
    results = [{"label": label, "daemon": daemon, "rounds": []} for label, daemon, _ in builds]
    try:
        for _ in range(args.rounds):
            for result, (_, daemon, testing) in zip(results, builds):
                result["rounds"].append(measure(daemon, args, parts, testing))
    except Failure as failure:
        print("bench_recovery: %s" % failure, file=sys.stderr)
        return 1
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)
    return write_tables(results, parts, args)


def write_tables(results, parts, args):
    tables = {part: markdown(results, part) for part in parts}
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write("\n".join(tables.values()))
    if args.markdown_dir:
        os.makedirs(args.markdown_dir, exist_ok=True)
        for part, text in tables.items():
            with open(os.path.join(args.markdown_dir, part + ".md"), "w") as out:
                out.write(text)
    print("\n".join(tables.values()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
