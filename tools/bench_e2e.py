#!/usr/bin/python3
"""End-to-end measurements of the built daemon between its two substitutes.

For every sensor type 0 to 8 it runs build/halvornd with the controller substitute on
127.0.0.1:30004 and the sensor substitute holding its bytes to the type's real line rate
(pace_line, frames nearly back to back at 90 % of what the line carries), every frame carrying
values of its own so each package at the controller can be traced to the frame it came from. Measured over a window of streaming:

- packages per second at the controller and the spread of their spacing;
- latency from a frame's last byte written at the sensor to the package carrying its values at
  the controller (both stamped with the same monotonic clock);
- the daemon's CPU time per second of streaming (the scheduler's run time of each thread,
  /proc/PID/task/TID/schedstat) and its peak resident memory (VmHWM);
- for type 0 in addition: XML-RPC call latency while 4 client processes poll.

    python3 tools/bench_e2e.py [--seconds 5] [--types 0,1,...] [--json out.json] [--data-dir DIR]

Writes a JSON summary and, with --data-dir, gnuplot data files. Standard library only; needs
root (the /dev/ link) and free ports 4664 and 30004.
"""

import argparse
import bisect
import itertools
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import time

from halvorn.client import service_proxy
from halvorn.controller.substitute import ControllerSubstitute
from halvorn.netns import own_loopback
from halvorn.rig import Failure, Rig
from halvorn.sensor.catalogue import CATALOGUE, COUNT16, PACKED12
from halvorn.waiting import wait_until

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _serve_controller(conn, port, outputs, keep):
    controller = ControllerSubstitute("127.0.0.1", port, outputs=outputs, history=keep).start()
    conn.send("ready")
    while True:
        request = conn.recv()
        if request[0] == "inputs":
            since = request[1]
            conn.send([(when, c, v) for when, c, v in controller.input_values() if since is None or when >= since])
        else:
            controller.stop()
            conn.send("stopped")
            return


class ControllerProcess:
    """The controller substitute in a process of its own, so that its receive time stamps do not
    wait for the sensor substitute's thread in this interpreter. Time stamps are
    time.monotonic(), the same clock in every process."""

    def __init__(self, port, outputs, keep):
        context = multiprocessing.get_context("spawn")
        self._conn, child = context.Pipe()
        self._process = context.Process(target=_serve_controller, args=(child, port, outputs, keep), daemon=True)
        self._process.start()
        if not self._conn.poll(15) or self._conn.recv() != "ready":
            self.stop()
            raise Failure("controller substitute process did not start")

    @property
    def pid(self):
        return self._process.pid

    def input_values(self, since=None):
        self._conn.send(("inputs", since))
        return self._conn.recv()

    def stop(self):
        if self._process.is_alive():
            try:
                self._conn.send(("stop",))
                self._conn.poll(5) and self._conn.recv()
            except OSError:
                pass
            self._process.join(5)
        if self._process.is_alive():
            self._process.kill()
            self._process.join(5)


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(-(-p * len(ordered) // 100))))
    return ordered[rank - 1]


def summary(values):
    if not values:
        return None
    return {"n": len(values), "min": min(values), "median": statistics.median(values),
            "p99": percentile(values, 99), "max": max(values),
            "stdev": statistics.pstdev(values)}


def value_cycle(t, count=3000):
    """`count` raw value sets, each telling its frame apart (Fx differs), sent as they are."""
    table, seen = [], set()
    for k in range(count):
        if t.kind == COUNT16:
            base = 100 + k
            candidate = (base, -base, 2 * base, -300, 400, -500)
        elif t.kind == PACKED12:
            base = -1900 + k % 3800
            candidate = (base, -base, 300, -40, 50, -60)
        else:
            base = 1.0 + k / 1024.0
            candidate = (base, -base, 3.0, -0.5, 0.25, -0.125)
        raw = t.check_raw(candidate)
        key = tuple(t.expected(raw))
        if key not in seen:
            seen.add(key)
            table.append(raw)
    return table


def thread_cpu_seconds(pid, tid):
    """CPU time of one thread of the process, in nanoseconds from the scheduler (clock ticks would
    be too coarse for a thread that runs a few microseconds at a time); the main thread (tid ==
    pid) runs the read loop."""
    with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
        return int(f.read().split()[0]) / 1e9


def cpu_seconds(pid):
    """CPU time of all the process's threads, as thread_cpu_seconds counts it. A thread that ended
    between two readings is not counted; while the daemon streams, none does."""
    total = 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            total += thread_cpu_seconds(pid, int(tid))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def poll_clients(count, seconds, interval, port):
    """Starts `count` client processes that poll the service; returns their call latencies (s)."""
    clients = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--poll-client", str(port),
                                 str(seconds), str(interval)], stdout=subprocess.PIPE, text=True)
               for _ in range(count)]
    latencies, failures = [], 0
    for client in clients:
        out, _ = client.communicate(timeout=seconds + 30)
        result = json.loads(out)
        latencies += result["latencies"]
        failures += result["failures"]
    return latencies, failures


def poll_client(port, seconds, interval):
    """One front end: cycles through the three query methods every `interval` seconds."""
    proxy = service_proxy(port=port)
    methods = itertools.cycle(["get_message", "get_actual_TCP_force", "get_ft_raw_wrench"])
    latencies, failures = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.perf_counter()
        try:
            getattr(proxy, next(methods))()
            latencies.append(time.perf_counter() - began)
        except Exception:  # counted; the summary shows it
            failures += 1
        time.sleep(max(0.0, interval - (time.perf_counter() - began)))
    proxy("close")()
    json.dump({"latencies": latencies, "failures": failures}, sys.stdout)
    return 0


def measure_type(code, seconds, daemon, log_path, with_clients=None, line_load=0.9):
    t = CATALOGUE[code]
    table = value_cycle(t)
    source = itertools.cycle(table)
    frame_time = t.frame_size * t.byte_time
    frames_in_window = int((seconds + 10) / frame_time)
    # Frames nearly back to back. The substitute writes in bursts of about half a millisecond and
    # skips a frame that falls due while the last one is still being written, so the frame rate
    # is kept a little under what the line carries.
    rig = Rig(binary=daemon, log_path=log_path, keep=int(seconds * 400) + 2000, make_controller=ControllerProcess)
    result = {"type": code, "name": t.name, "window_s": seconds, "line_rate": t.line_rate, "frame_size": t.frame_size,
              "frame_time_ms": frame_time * 1e3, "target_p99_ms": (2 * frame_time + 0.0045) * 1e3}
    try:
        rig.start(code, values=table[0], rate_hz=line_load / frame_time, pace_line=True,
                  frame_values=lambda: next(source), frame_log=frames_in_window)
        known = {tuple(t.expected(raw)) for raw in table}
        recent = lambda: rig.controller.input_values(time.monotonic() - 0.1)
        if not wait_until(lambda: any(tuple(v) in known for _, _, v in recent()), 15.0):
            raise Failure("type %d: no sensor values reached the controller; see %s" % (code, rig.log_path))
        time.sleep(0.5)  # past the start-up
        pid = rig.process.pid
        t0, cpu0, reader0 = time.monotonic(), cpu_seconds(pid), thread_cpu_seconds(pid, pid)
        frames0, dropped0 = rig.sensor.frames_sent, rig.sensor.frames_dropped
        time.sleep(seconds)
        t1, cpu1, reader1 = time.monotonic(), cpu_seconds(pid), thread_cpu_seconds(pid, pid)
        frames1, dropped1 = rig.sensor.frames_sent, rig.sensor.frames_dropped
        result["cpu_percent"] = 100.0 * (cpu1 - cpu0) / (t1 - t0)
        result["reader_cpu_percent"] = 100.0 * (reader1 - reader0) / (t1 - t0)
        result["frames_per_s"] = (frames1 - frames0) / (t1 - t0)
        result["frames_skipped"] = dropped1 - dropped0
        result["line_load"] = line_load
        result.update(window_figures(t, rig, t0, t1))
        if with_clients:
            clients, interval = with_clients
            began = time.monotonic()
            latencies, failures = poll_clients(clients, seconds, interval, rig.service_port)
            ended = time.monotonic()
            arrived = [when for when, _, _ in rig.controller.input_values(began) if when <= ended]
            result["xmlrpc"] = {"clients": clients, "interval_s": interval, "failures": failures,
                                "calls_per_s": len(latencies) / (ended - began),
                                "latency_ms": summary([x * 1e3 for x in latencies]),
                                "packages_per_s_meanwhile": rate(arrived)}
        result["peak_rss_kib"] = peak_rss_kib(pid)
        if not rig.daemon_running():
            raise Failure("type %d: halvornd ended during the measurement" % code)
    finally:
        rig.stop()
    return result


def rate(times):
    return (len(times) - 1) / (times[-1] - times[0]) if len(times) > 1 else 0.0


def window_figures(t, rig, t0, t1):
    # From half a second earlier, so that a repeat at the window's start is known as one.
    earlier = [(when, tuple(v)) for when, _, v in rig.controller.input_values(t0 - 0.5) if when <= t1]
    packages = [(when, values) for when, values in earlier if when >= t0]
    frames = {}
    for written, raw in rig.sensor.sent_frames():
        frames.setdefault(tuple(t.expected(raw)), []).append(written)
    times = [when for when, _ in packages]
    spacing = [(b - a) * 1e3 for a, b in zip(times, times[1:])]
    # A frame's latency is that of the first package carrying it: the sender repeats the latest
    # frame until a newer one is found, and a repeat shows the frame's age, not the delay.
    latencies, unmatched, delivered = [], 0, set()
    for when, values in earlier:
        written = frames.get(values, [])
        i = bisect.bisect_right(written, when) - 1
        if i < 0:
            unmatched += when >= t0
        elif (values, i) not in delivered:
            delivered.add((values, i))
            if when >= t0:
                latencies.append((when - written[i]) * 1e3)
    return {"packages": len(packages), "packages_per_s": rate(times), "spacing_ms": summary(spacing),
            "latency_ms": summary(latencies), "unmatched": unmatched, "frames_delivered": len(latencies),
            "spacings": spacing, "latencies": latencies}


# ---------------------------------------------------------------------------- report

BEGIN = "<!-- figures: generated by scripts/bench.sh, do not edit by hand -->"
END = "<!-- end of generated figures -->"


def fmt(value, pattern="%.2f"):
    return "n/a" if value is None else pattern % value


def render(micro, e2e, machine):
    """The generated part of docs/performance.md, in Markdown."""
    out = ["## Figures of the latest run", "",
           "Last run %s on %s (%s cores), kernel %s." % (machine["date"], machine["cpu"], machine["nproc"],
                                                   machine["kernel"]),
           "Load average before / after: %s / %s (2 cores; other work was running beside the "
           "benchmark, see *Machine load* below)." % (machine["load_before"], machine["load_after"]), ""]
    if machine.get("busiest"):
        out += ["Busiest processes over one second when the run began (%CPU of one core, command):", "", "```"]
        out += machine["busiest"] + ["```", ""]

    if e2e:
        out += ["### End to end", "",
                "The built `halvornd` between the substitutes, the sensor substitute holding its bytes "
                "to the type's line rate, frames nearly back to back (%.0f %% of what the line carries); "
                "%.0f s of streaming per type. Latency: from a frame's last byte written at the sensor to "
                "the first package carrying its values arriving at the controller." % (
                    100 * e2e[0].get("line_load", 0), e2e[0].get("window_s", 0)), "",
                "| type | protocol | line rate | frame time ms | frames/s sent | packages/s | spacing median / p99 / max ms "
                "| latency median / p99 / max ms | p99 target ms | CPU % | peak RSS MiB |",
                "|---|---|---|---|---|---|---|---|---|---|---|"]
        for r in e2e:
            sp, lat = r["spacing_ms"] or {}, r["latency_ms"] or {}
            out.append("| %d | %s | %d | %.2f | %.0f | %.1f | %s / %s / %s | %s / %s / %s | %.2f%s | %.1f | %.1f |" % (
                r["type"], r["name"], r["line_rate"], r["frame_time_ms"], r["frames_per_s"], r["packages_per_s"],
                fmt(sp.get("median")), fmt(sp.get("p99")), fmt(sp.get("max")),
                fmt(lat.get("median")), fmt(lat.get("p99")), fmt(lat.get("max")), r["target_p99_ms"],
                "" if lat.get("p99", 1e9) <= r["target_p99_ms"] else " (missed)",
                r["cpu_percent"], r["peak_rss_kib"] / 1024.0))
        out.append("")
        x = next((r["xmlrpc"] for r in e2e if "xmlrpc" in r), None)
        if x:
            out += ["XML-RPC while type %d streams: %d client processes, each calling get_message, "
                    "get_actual_TCP_force, get_ft_raw_wrench in turn every %.0f ms: %.0f calls/s, latency "
                    "median %.2f ms, p99 %.2f ms, max %.2f ms, %d failed calls; %.1f packages/s at the "
                    "controller meanwhile." % (
                        next(r["type"] for r in e2e if "xmlrpc" in r), x["clients"], x["interval_s"] * 1e3,
                        x["calls_per_s"], x["latency_ms"]["median"], x["latency_ms"]["p99"],
                        x["latency_ms"]["max"], x["failures"], x["packages_per_s_meanwhile"]), ""]
        fast = [r for r in e2e if r["line_rate"] == 460800]
        rows = [
            ("packages/s at the controller (stdout to a file)", ">= 240",
             "%.1f (lowest type)" % min(r["packages_per_s"] for r in e2e),
             min(r["packages_per_s"] for r in e2e) >= 240),
            ("latency p99 <= 2 frame times + 4.5 ms, every type", "per type",
             "%d of %d types" % (sum(1 for r in e2e if r["latency_ms"] and r["latency_ms"]["p99"] <= r["target_p99_ms"]),
                                 len(e2e)),
             all(r["latency_ms"] and r["latency_ms"]["p99"] <= r["target_p99_ms"] for r in e2e)),
        ]
        if fast:
            worst = max(r["cpu_percent"] for r in fast)
            rows.append(("CPU at 460800 bit/s", "< 10 % of a core", "%.1f %%" % worst, worst < 10))
        peak = max(r["peak_rss_kib"] for r in e2e) / 1024.0
        rows.append(("peak resident memory", "< 10 MiB", "%.1f MiB" % peak, peak < 10))
        if x:
            rows.append(("XML-RPC p99, 4 polling clients, streaming", "< 5 ms", "%.2f ms" % x["latency_ms"]["p99"],
                         x["latency_ms"]["p99"] < 5))
        out += ["Against the figures to reach:", "", "| figure | to reach | measured | |", "|---|---|---|---|"]
        out += ["| %s | %s | %s | %s |" % (a, b, c, "reached" if ok else "**missed**") for a, b, c, ok in rows]
        out += ["", "![latency per type and package spacing](performance.png)", ""]

    if micro:
        out += ["### Micro-benchmarks", "",
                "Google Benchmark (Debian libbenchmark-dev %s), Release build (`build-bench/halvorn_bench`). "
                "Wall time and CPU time per iteration; where they differ, other processes had the core. "
                "Run %s, load average %s." % (
                    machine.get("benchmark_version", ""), micro["context"].get("date", "")[:16].replace("T", " "),
                    " ".join("%.2f" % x for x in micro["context"].get("load_avg", []))), "",
                "| benchmark | time ns | CPU ns | note |", "|---|---|---|---|"]
        for b in micro["benchmarks"]:
            if b.get("run_type", "iteration") != "iteration":
                continue
            note = b.get("label", "")
            if "bytes_per_second" in b:
                note = (note + ", " if note else "") + "%.2f GB/s" % (b["bytes_per_second"] / 1e9)
            out.append("| %s | %.1f | %.1f | %s |" % (b["name"], b["real_time"], b["cpu_time"], note))
        out.append("")
    return "\n".join(out)


def replace_section(text, name, path):
    """Puts the table in `path` between the document's markers of section `name` (kept from run
    to run), dated by when the table was written."""
    table = open(path).read()
    begin = "<!-- %s: generated by scripts/bench.sh -->" % name
    end = "<!-- end of %s -->" % name
    if begin not in text or end not in text:
        return text
    head, rest = text.split(begin, 1)
    stamp = "Measured %s.\n\n" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(os.path.getmtime(path)))
    return head + begin + "\n\n" + stamp + table.rstrip("\n") + "\n\n" + end + rest.split(end, 1)[1]


def report(args):
    load = lambda path: json.load(open(path)) if path and os.path.exists(path) else None
    text = open(args.doc).read() if os.path.exists(args.doc) else "# Performance\n\n%s\n%s\n" % (BEGIN, END)
    for name, path in (("frame search", args.frame_search), ("line faults", args.line_faults),
                       ("paused reads", args.paused_reads), ("read loop", args.read_loop),
                       ("confirmation latency", args.latency), ("priority under load", args.priority),
                       ("start-up", args.startup)):
        if path and os.path.exists(path):
            text = replace_section(text, name, path)
    for name, path in (section.split("=", 1) for section in args.section):
        if os.path.exists(path):
            text = replace_section(text, name, path)
    if not (args.micro or args.e2e):
        with open(args.doc, "w") as f:
            f.write(text)
        return 0
    block = render(load(args.micro), load(args.e2e), load(args.machine))
    if BEGIN not in text or END not in text:
        text += "\n%s\n%s\n" % (BEGIN, END)
    head, rest = text.split(BEGIN, 1)
    tail = rest.split(END, 1)[1]
    with open(args.doc, "w") as f:
        f.write(head + BEGIN + "\n\n" + block + "\n" + END + tail)
    return 0


def compare(args):
    """Type 0 at 460800 bit/s without XML-RPC pollers, a baseline build beside this one, in rounds
    that alternate between the two (what else the machine does drifts over minutes); writes a
    Markdown table with every round and the medians."""
    builds = (("baseline " + args.baseline_label, args.baseline), ("this build", args.daemon))
    rounds = {label: [] for label, _ in builds}
    for n in range(args.rounds):
        for label, daemon in builds:
            r = measure_type(0, args.seconds, daemon, args.log, None, args.line_load)
            lat = r["latency_ms"] or {}
            rounds[label].append(r)
            print("round %d %-22s cpu %5.2f%%  reader %5.2f%%  %6.1f packages/s  latency median %5.2f p99 %5.2f ms  "
                  "unmatched %d" % (n + 1, label, r["cpu_percent"], r["reader_cpu_percent"], r["packages_per_s"],
                                    lat.get("median", -1), lat.get("p99", -1), r["unmatched"]), flush=True)
    lines = ["| build | round | daemon CPU % of a core | reading thread CPU % | packages/s | "
             "latency median / p99 / max ms | packages with values no frame held |", "|---|---|---|---|---|---|---|"]
    medians = {}
    for label, _ in builds:
        for n, r in enumerate(rounds[label]):
            lat = r["latency_ms"]
            lines.append("| %s | %d | %.2f | %.2f | %.1f | %.2f / %.2f / %.2f | %d |" % (
                label, n + 1, r["cpu_percent"], r["reader_cpu_percent"], r["packages_per_s"], lat["median"],
                lat["p99"], lat["max"], r["unmatched"]))
        pick = lambda key: statistics.median(key(r) for r in rounds[label])
        medians[label] = m = {"cpu": pick(lambda r: r["cpu_percent"]), "reader": pick(lambda r: r["reader_cpu_percent"]),
                              "rate": pick(lambda r: r["packages_per_s"]),
                              "median": pick(lambda r: r["latency_ms"]["median"]),
                              "p99": pick(lambda r: r["latency_ms"]["p99"]), "max": pick(lambda r: r["latency_ms"]["max"]),
                              "unmatched": sum(r["unmatched"] for r in rounds[label])}
        lines.append("| **%s** | median | **%.2f** | **%.2f** | **%.1f** | **%.2f / %.2f / %.2f** | %d in all |" % (
            label, m["cpu"], m["reader"], m["rate"], m["median"], m["p99"], m["max"], m["unmatched"]))
    base, this = (medians[label] for label, _ in builds)
    lines += ["", "Medians, this build against the baseline: daemon CPU %.0f %%, reading thread CPU %.0f %%, "
              "package rate %+.1f packages/s, latency p99 %+.2f ms." % (
                  100 * this["cpu"] / base["cpu"], 100 * this["reader"] / base["reader"], this["rate"] - base["rate"],
                  this["p99"] - base["p99"])]
    print(lines[-1], flush=True)
    with open(args.markdown, "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


def latency(args):
    """Frame-to-package latency of every type, a baseline build beside this one in rounds that
    alternate between the two; writes a Markdown table with the latencies of all rounds of a
    build pooled (a single round's p99 swings by more than a frame time on a shared machine) and
    what this build adds, in milliseconds and in frame times."""
    builds = (("baseline", args.baseline), ("this build", args.daemon))
    lines = ["| type | protocol | frame time ms | frames | latency median / p99 ms: baseline %s | this build | "
             "added median / p99 ms | added p99, frame times | p99 of single rounds ms: baseline | this build | "
             "packages with values no frame held |" % args.baseline_label,
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for code in [int(c) for c in args.types.split(",")]:
        rounds = {label: [] for label, _ in builds}
        for n in range(args.rounds):
            for label, daemon in builds:
                r = measure_type(code, args.seconds, daemon, args.log, None, args.line_load)
                rounds[label].append(r)
                print("type %d round %d %-10s latency median %5.2f p99 %5.2f ms, unmatched %d" % (
                    code, n + 1, label, r["latency_ms"]["median"], r["latency_ms"]["p99"], r["unmatched"]), flush=True)
        pooled = {label: summary([x for r in rounds[label] for x in r["latencies"]]) for label, _ in builds}
        base, this = pooled["baseline"], pooled["this build"]
        frame_ms = rounds["this build"][0]["frame_time_ms"]
        singles = lambda label: ", ".join("%.1f" % r["latency_ms"]["p99"] for r in rounds[label])
        lines.append("| %d | %s | %.2f | %d / %d | %.2f / %.2f | %.2f / %.2f | %+.2f / %+.2f | %+.2f | %s | %s | %d / %d |" % (
            code, CATALOGUE[code].name, frame_ms, base["n"], this["n"], base["median"], base["p99"],
            this["median"], this["p99"], this["median"] - base["median"], this["p99"] - base["p99"],
            (this["p99"] - base["p99"]) / frame_ms, singles("baseline"), singles("this build"),
            sum(r["unmatched"] for r in rounds["baseline"]), sum(r["unmatched"] for r in rounds["this build"])))
        print(lines[-1], flush=True)
    with open(args.markdown, "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["compare"]:
        parser = argparse.ArgumentParser(prog="bench_e2e.py compare", description=compare.__doc__)
        parser.add_argument("--daemon", default=os.path.join(REPO, "build", "halvornd"))
        parser.add_argument("--baseline", required=True, help="halvornd built from the baseline commit")
        parser.add_argument("--baseline-label", default="", help="e.g. the baseline's commit")
        parser.add_argument("--seconds", type=float, default=10.0)
        parser.add_argument("--rounds", type=int, default=3, help="runs of each build, alternating")
        parser.add_argument("--line-load", type=float, default=0.9)
        parser.add_argument("--log", default=os.path.join(REPO, "build", "bench-halvornd.log"))
        parser.add_argument("--markdown", required=True, help="write the table here")
        return compare(parser.parse_args(argv[1:]))
    if argv[:1] == ["latency"]:
        parser = argparse.ArgumentParser(prog="bench_e2e.py latency", description=latency.__doc__)
        parser.add_argument("--daemon", default=os.path.join(REPO, "build", "halvornd"))
        parser.add_argument("--baseline", required=True, help="halvornd built from the baseline commit")
        parser.add_argument("--baseline-label", default="", help="e.g. the baseline's commit")
        parser.add_argument("--types", default="0,1,2,3,4,5,6,7,8")
        parser.add_argument("--seconds", type=float, default=5.0)
        parser.add_argument("--rounds", type=int, default=3, help="runs of each build per type, alternating")
        parser.add_argument("--line-load", type=float, default=0.9)
        parser.add_argument("--log", default=os.path.join(REPO, "build", "bench-halvornd.log"))
        parser.add_argument("--markdown", required=True, help="write the table here")
        return latency(parser.parse_args(argv[1:]))
    if argv[:1] == ["every-frame"]:
        import bench_every_frame
        parser = argparse.ArgumentParser(prog="bench_e2e.py every-frame", description=bench_every_frame.__doc__,
                                         formatter_class=argparse.RawDescriptionHelpFormatter)
        bench_every_frame.add_arguments(parser)
        args = parser.parse_args(argv[1:])
        if args.own_network:
            own_loopback()
        return bench_every_frame.run(args)
    if argv[:1] == ["--poll-client"]:
        return poll_client(int(argv[1]), float(argv[2]), float(argv[3]))
    if argv[:1] == ["report"]:
        parser = argparse.ArgumentParser(prog="bench_e2e.py report",
                                         description="Writes the figures into the performance document.")
        parser.add_argument("--micro", help="Google Benchmark JSON output")
        parser.add_argument("--e2e", help="JSON written by this program")
        parser.add_argument("--machine", help="JSON with date, cpu, nproc, kernel, load and busiest processes")
        parser.add_argument("--doc", required=True, help="the Markdown document to update")
        parser.add_argument("--frame-search", help="Markdown table of the frame-search tally")
        parser.add_argument("--read-loop", help="Markdown table of the read-loop comparison")
        parser.add_argument("--line-faults", help="Markdown table of the frame search on faulty lines")
        parser.add_argument("--latency", help="Markdown table of the per-type latency comparison")
        parser.add_argument("--priority", help="Markdown table of tools/bench_priority.py")
        parser.add_argument("--startup", help="Markdown table of size, start-up and memory, shared and static")
        parser.add_argument("--paused-reads", help="Markdown table of the frame search on a sensor that pauses")
        parser.add_argument("--section", action="append", default=[], metavar="NAME=PATH",
                            help="the Markdown table in PATH goes between the markers of section NAME")
        return report(parser.parse_args(argv[1:]))
    parser = argparse.ArgumentParser(description="End-to-end measurements of halvornd.")
    parser.add_argument("--seconds", type=float, default=5.0, help="measuring window per type (default 5)")
    parser.add_argument("--types", default="0,1,2,3,4,5,6,7,8", help="sensor types (default all)")
    parser.add_argument("--clients", type=int, default=4, help="XML-RPC polling clients (default 4)")
    parser.add_argument("--poll-interval", type=float, default=0.01, help="seconds between a client's calls")
    parser.add_argument("--line-load", type=float, default=0.9,
                        help="frame rate as a share of what the line carries (default 0.9)")
    parser.add_argument("--daemon", default=os.path.join(REPO, "build", "halvornd"))
    parser.add_argument("--log", default=os.path.join(REPO, "build", "bench-halvornd.log"))
    parser.add_argument("--json", help="write the results here")
    parser.add_argument("--data-dir", help="write gnuplot data files here")
    args = parser.parse_args(argv)

    results = []
    for code in [int(c) for c in args.types.split(",")]:
        with_clients = (args.clients, args.poll_interval) if code == 0 and args.clients > 0 else None
        try:
            r = measure_type(code, args.seconds, args.daemon, args.log, with_clients, args.line_load)
        except Failure as e:
            print("bench_e2e: %s" % e, file=sys.stderr)
            return 1
        results.append(r)
        lat = r["latency_ms"] or {}
        print("type %d %-20s %6.1f packages/s  spacing p99 %5.2f ms  latency median %5.2f p99 %5.2f "
              "max %6.2f ms (target p99 %5.2f)  cpu %4.1f%%  peak rss %d KiB" % (
                  code, r["name"], r["packages_per_s"], r["spacing_ms"]["p99"], lat.get("median", -1),
                  lat.get("p99", -1), lat.get("max", -1), r["target_p99_ms"], r["cpu_percent"],
                  r["peak_rss_kib"]), flush=True)
        if "xmlrpc" in r:
            x = r["xmlrpc"]
            print("  xmlrpc with %d clients: %.0f calls/s, latency median %.2f p99 %.2f max %.2f ms, "
                  "%d failures, %.1f packages/s meanwhile" % (
                      x["clients"], x["calls_per_s"], x["latency_ms"]["median"], x["latency_ms"]["p99"],
                      x["latency_ms"]["max"], x["failures"], x["packages_per_s_meanwhile"]), flush=True)

    if args.data_dir:
        os.makedirs(args.data_dir, exist_ok=True)
        with open(os.path.join(args.data_dir, "latency.dat"), "w") as f:
            f.write("# type median p99 max target_p99 (ms)\n")
            for r in results:
                lat = r["latency_ms"]
                f.write("%d %.3f %.3f %.3f %.3f\n" % (r["type"], lat["median"], lat["p99"], lat["max"],
                                                        r["target_p99_ms"]))
        with open(os.path.join(args.data_dir, "spacing.dat"), "w") as f:
            f.write("# package spacing at the controller, type %d (ms)\n" % results[0]["type"])
            f.writelines("%.4f\n" % s for s in results[0]["spacings"])
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{k: v for k, v in r.items() if k not in ("spacings", "latencies")} for r in results],
                      f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
