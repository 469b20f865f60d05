"""Every frame a sensor sends, at the controller, and how soon: the built daemon between its
substitutes at its own timings, a baseline build beside it in rounds that alternate between the
two (what else the machine does drifts over minutes).

    python3 tools/bench_e2e.py every-frame --daemon build/halvornd --baseline OTHER/halvornd \\
        [--baseline-label 0033c8a] [--rounds 3] [--seconds 5] [--own-network] \\
        [--json out.json] [--markdown rates.md] [--latency-markdown latency.md]

A float sensor (type 6) carries its frame number in Fx, paced evenly at 500, 250, 100, 50, 20,
12, 10 and 5 frames/s (its bytes held to the line rate), and type 8 sends frames back to back at
19200 bit/s (about 108 a second, Fx counting). Over a window (at least 60 frames) per rate:
- distinct frames at the controller per second, and the share of the frames written in the
  window that reached it at all;
- `frames_per_s` and `bytes_per_s` of get_diagnostics (the median of one look a second);
- per frame, the time from its last byte written at the sensor to the first package carrying it
  at the controller: median, 95th percentile, maximum;
- packages carrying values that no frame held (a wrong value); a frame that the substitute
  stamped as written only after its package arrived (its thread held up between the write and
  the stamp, up to 50 ms) counts as that frame, with the latency the stamps give.
Needs root (the /dev/ link) and the ports 4664 and 30004 free, or --own-network: everything in
a network namespace of its own, where they are.
"""

import argparse
import json
import os
import statistics
import time

from bench_e2e import REPO, ControllerProcess, percentile
from halvorn.client import service_proxy
from halvorn.rig import Failure, Rig
from halvorn.sensor.catalogue import CATALOGUE, COUNT16
from halvorn.waiting import wait_until

FLOAT_TYPE = 6
RATES = (500, 250, 100, 50, 20, 12, 10, 5)
BACK_TO_BACK = "back to back"  # type 8 at the full rate of its 19200 bit/s line
LATENCY_TARGET_MS = {50: (8.0, 12.0), 100: (8.0, 12.0)}  # median, p95


def numbered(t, first=1):
    """Frame values that carry the frame's number in Fx (counts wrap long before the header's
    value), so that every package at the controller names its frame."""
    state = {"n": first - 1}

    def values():
        state["n"] += 1
        n = state["n"]
        if t.kind == COUNT16:
            return (100 + n % 15000, 2, 3, 4, 5, 6)
        return (float(n), 2.0, 3.0, 4.0, 5.0, 6.0)
    return values


class FrameTrace:
    """The sensor's frame log, searchable by the values a package carries: which frame (its
    number in the log, the time its last byte was written) the package came from. update()
    takes in what the log has gained since (the log must be long enough to drop nothing)."""

    def __init__(self, t, sent_frames=()):
        self.type, self.frames, self.count = t, {}, 0
        self.update(sent_frames)

    def update(self, sent_frames):
        for n in range(self.count, len(sent_frames)):
            written, raw = sent_frames[n]
            self.frames.setdefault(tuple(self.type.expected(raw)), []).append((written, n))
        self.count = max(self.count, len(sent_frames))
        return self

    # The substitute stamps a frame once its write has returned; a thread held up between the
    # two can stamp a frame after the daemon has sent it on.
    STAMP_SLACK = 0.05

    def frame_of(self, values, arrived):
        """(written, n) of the newest frame with these values stamped before `arrived` (or
        within the stamp's slack after it), or None: a value no frame held."""
        best = None
        for written, n in self.frames.get(tuple(values), ()):
            if written <= arrived + self.STAMP_SLACK:
                best = (written, n)
        return best


def carries_frames(rig, t):
    """Whether a package of the last second carries a frame the sensor wrote."""
    trace = FrameTrace(t, rig.sensor.sent_frames())
    return any(trace.frame_of(v, arrived) for arrived, _, v in rig.controller.input_values(time.monotonic() - 1.0))


def load_now():
    return os.getloadavg()[0]


def measure(daemon, log, row, seconds):
    """One build at one rate; see the module text."""
    code = 8 if row == BACK_TO_BACK else FLOAT_TYPE
    t = CATALOGUE[code]
    # Back to back: 90 % of what the line carries, so that no frame falls due while the last
    # is still being written (the substitute would skip it).
    rate = 0.9 / (t.frame_size * t.byte_time) if row == BACK_TO_BACK else float(row)
    window = max(seconds, 60.0 / rate)
    frames_kept = int((window + 30) * min(rate, 1.0 / (t.frame_size * t.byte_time)))
    rig = Rig(binary=daemon, log_path=log, keep=int((window + 30) * 260), make_controller=ControllerProcess)
    load = load_now()
    try:
        rig.start(code, values=numbered(t)(), rate_hz=rate, pace_line=True, frame_values=numbered(t), frame_log=frames_kept)
        if not wait_until(lambda: carries_frames(rig, t), 30.0):
            raise Failure("%s at %s: no sensor values reached the controller; see %s" % (daemon, row, log))
        time.sleep(1.0)
        proxy = service_proxy(port=rig.service_port)
        t0, looks = time.monotonic(), []
        while time.monotonic() < t0 + window:
            time.sleep(1.0)
            sensor = proxy.get_diagnostics()["sensor"]
            looks.append((sensor["frames_per_s"], sensor["bytes_per_s"]))
        t1 = time.monotonic()
        time.sleep(0.5 + 2.0 / rate)  # the last frames of the window on their way
        endings = proxy.get_diagnostics()["since_start"]["run_endings"]
        proxy("close")()
        packages = rig.controller.input_values(t0 - 1.0)
        trace = FrameTrace(t, rig.sensor.sent_frames())
        written = {n: w for frames in trace.frames.values() for w, n in frames}
        sent = {n for n, w in written.items() if t0 <= w <= t1}
        first, wrong, stamped_after = {}, 0, 0
        for arrived, _, values in packages:
            frame = trace.frame_of(values, arrived)
            if frame is None:
                wrong += arrived >= t0 and any(values)
            elif frame[1] not in first:
                first[frame[1]] = arrived
                stamped_after += frame[0] > arrived
        latencies = [(first[n] - written[n]) * 1e3 for n in sent if n in first]
        return {"row": row, "type": code, "window_s": t1 - t0, "frames_per_s": len(sent) / (t1 - t0),
                "distinct_per_s": sum(1 for a in first.values() if t0 <= a <= t1) / (t1 - t0),
                "reached": sum(1 for n in sent if n in first), "sent": len(sent), "wrong": wrong,
                "stamped_after_arrival": stamped_after,
                "diag_frames_per_s": statistics.median(f for f, _ in looks),
                "diag_bytes_per_s": statistics.median(b for _, b in looks),
                "latencies_ms": latencies, "load": [load, load_now()], "run_endings": endings}
    finally:
        rig.stop()


def run(args):
    builds = (("baseline", args.baseline), ("this build", args.daemon))
    rows = [int(r) for r in args.rates.split(",")] + ([BACK_TO_BACK] if args.back_to_back else [])
    results = {label: {str(row): [] for row in rows} for label, _ in builds}
    for n in range(args.rounds):
        for row in rows:
            for label, daemon in builds:
                r = measure(daemon, args.log, row, args.seconds)
                results[label][str(row)].append(r)
                lat = r["latencies_ms"]
                print("round %d %-13s %-12s %6.1f frames/s written, %6.1f distinct/s at the controller (%d of %d), "
                      "diagnostics %d frames/s %d bytes/s, latency median %s p95 %s ms, %d wrong (%d stamped after arrival), "
                      "load %.1f" % (
                          n + 1, row, label, r["frames_per_s"], r["distinct_per_s"], r["reached"], r["sent"],
                          r["diag_frames_per_s"], r["diag_bytes_per_s"],
                          "%.1f" % statistics.median(lat) if lat else "-", "%.1f" % percentile(lat, 95) if lat else "-",
                          r["wrong"], r["stamped_after_arrival"], r["load"][0]), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"baseline_label": args.baseline_label, "rows": [str(r) for r in rows], "results": results}, f)
    write_tables(results, [str(r) for r in rows], args.baseline_label, args.markdown, args.latency_markdown)
    return 0


def write_tables(results, rows, baseline_label, rates_path, latency_path):
    base, this = results["baseline"], results["this build"]

    def rounds_of(build, row, key, pattern):
        return ", ".join(pattern % r[key] for r in build[row])

    def loads(row):
        every = [x for build in (base, this) for r in build[row] for x in r["load"]]
        return "%.1f to %.1f" % (min(every), max(every))

    def endings(build):
        every = {}
        for r in build[row]:
            for text, times in r["run_endings"].items():
                every[text] = every.get(text, 0) + times
        return ", ".join("%d (%s)" % (n, text) for text, n in sorted(every.items())) or "none"

    def asked(row):
        return "type 8, 108 frames/s near back to back at 19200 bit/s" if row == BACK_TO_BACK else "%s frames/s" % row

    lines = ["| sensor sends | frames/s written | distinct values at the controller per second: %s | this build "
             "| frames written that reached the controller: %s | this build | get_diagnostics frames_per_s / "
             "bytes_per_s: %s | this build | packages with a value no frame held | runs ended (all rounds): %s | "
             "this build | load average |" % (baseline_label, baseline_label, baseline_label, baseline_label),
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in rows:
        share = lambda build: "%.1f %%" % (100.0 * sum(r["reached"] for r in build[row]) /
                                           max(1, sum(r["sent"] for r in build[row])))
        diag = lambda build: ", ".join("%d / %d" % (r["diag_frames_per_s"], r["diag_bytes_per_s"]) for r in build[row])
        lines.append("| %s | %.1f | %s | %s | %s | %s | %s | %s | %d / %d | %s | %s | %s |" % (
            asked(row), statistics.median(r["frames_per_s"] for r in this[row]),
            rounds_of(base, row, "distinct_per_s", "%.1f"), rounds_of(this, row, "distinct_per_s", "%.1f"),
            share(base), share(this), diag(base), diag(this),
            sum(r["wrong"] for r in base[row]), sum(r["wrong"] for r in this[row]), endings(base), endings(this),
            loads(row)))
    with open(rates_path, "w") as f:
        f.write("\n".join(lines) + "\n")

    lines = ["| sensor sends | frame period ms | frames: %s / this build | latency median / p95 / max ms: %s | "
             "this build | target median / p95 ms | p95 of single rounds ms: %s | this build | load average |"
             % (baseline_label, baseline_label, baseline_label), "|---|---|---|---|---|---|---|---|---|"]
    for row in rows:
        pooled = lambda build: [x for r in build[row] for x in r["latencies_ms"]]

        def figures(build):
            lat = pooled(build)
            return "%.1f / %.1f / %.1f" % (statistics.median(lat), percentile(lat, 95), max(lat)) if lat else "none"
        singles = lambda build: ", ".join("%.1f" % percentile(r["latencies_ms"], 95) if r["latencies_ms"] else "-"
                                          for r in build[row])
        period = 16 * 10 / 19200 * 1e3 if row == BACK_TO_BACK else 1e3 / float(row)
        target = LATENCY_TARGET_MS.get(int(row)) if row != BACK_TO_BACK else None
        lines.append("| %s | %.1f | %d / %d | %s | %s | %s | %s | %s | %s |" % (
            asked(row), period, len(pooled(base)), len(pooled(this)), figures(base), figures(this),
            "<= %.0f / <= %.0f" % target if target else "-", singles(base), singles(this), loads(row)))
    with open(latency_path, "w") as f:
        f.write("\n".join(lines) + "\n")


def add_arguments(parser):
    parser.add_argument("--daemon", default=os.path.join(REPO, "build", "halvornd"))
    parser.add_argument("--baseline", required=True, help="halvornd built from the baseline commit")
    parser.add_argument("--baseline-label", default="baseline", help="e.g. the baseline's commit")
    parser.add_argument("--rates", default=",".join(str(r) for r in RATES), help="frames/s of the float sensor")
    parser.add_argument("--no-back-to-back", dest="back_to_back", action="store_false",
                        help="leave out type 8 back to back at 19200 bit/s")
    parser.add_argument("--seconds", type=float, default=5.0, help="window per rate (at least 60 frames)")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each build per rate, alternating")
    parser.add_argument("--log", default=os.path.join(REPO, "build", "bench-halvornd.log"))
    parser.add_argument("--json")
    parser.add_argument("--markdown", required=True, help="the table of distinct values per rate")
    parser.add_argument("--latency-markdown", required=True, help="the table of latencies per rate")
    parser.add_argument("--own-network", action="store_true",
                        help="run in a network namespace of its own, where the daemon's fixed ports are free")
