#!/usr/bin/python3
"""The daemon on a busy computer, its reading and sending threads at their real-time priority
and at normal priority side by side (--realtime-priority off), in rounds that alternate between
the two: on an idle computer, beside 4 busy loops, and beside a process that floods the service
with connections (tools/service_load.py flood). The substitutes run at real-time priority 30
(as chrt -f -p 30 sets it, for every thread of the sensor's and the controller's), the load at
normal priority, so that what is measured is the daemon.

Per round, over a window of streaming (type 0 at 460800 bit/s, frames nearly back to back, as
tools/bench_e2e.py streams it): packages per second at the controller and the age of the
values of every package as it arrives there (from the sensor's writing of the last byte of
the frame it carries; a repeated frame counts with its age). Beside them, what the computer
itself holds back from any process (--machine-probe, in processes of their own at real-time
priority 90): how late a thread that does nothing but wake every millisecond wakes, and how
late the few bytes it writes each time into a pseudo-terminal reach a thread blocked reading
the other end (the kernel hands a terminal's bytes to its reader through a kernel worker at
normal priority, for a pseudo-terminal as for a serial port); and the longest gap between the
sensor substitute's frames.

    python3 tools/bench_priority.py [--seconds 10] [--rounds 3] [--markdown out.md]

Needs root (the /dev/ link, the real-time priorities) and free ports 4664 and 30004.
"""

import argparse
import bisect
import itertools
import json
import os
import pty
import select
import struct
import subprocess
import sys
import time
import tty

from bench_e2e import REPO, ControllerProcess, percentile, rate, value_cycle
from halvorn.rig import Failure, Rig
from halvorn.sensor.catalogue import CATALOGUE
from halvorn.waiting import wait_until

SUBSTITUTES_PRIORITY = 30
PROBE_PRIORITY = 90
QUIET_TERMINAL_MS = 10.0  # a round whose probe saw no terminal byte later than this
TYPE = 0
LINE_LOAD = 0.9
LOADS = ("idle", "4 busy loops", "service flood")
SETTINGS = (("normal priority (off)", ["--realtime-priority", "off"]), ("SCHED_FIFO 20 (default)", []))


def tasks(pid):
    return [int(tid) for tid in os.listdir("/proc/%d/task" % pid)]


def at_realtime(tids, priority):
    """Every thread in tids under SCHED_FIFO at priority (0: back at normal scheduling)."""
    policy = os.SCHED_FIFO if priority else os.SCHED_OTHER
    for tid in tids:
        try:
            os.sched_setscheduler(tid, policy, os.sched_param(priority))
        except ProcessLookupError:
            pass  # ended meanwhile


def streaming_policy(pid):
    """How the daemon's sending thread is scheduled, as /proc shows it."""
    for tid in tasks(pid):
        try:
            with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        if stat[stat.index("(") + 1:stat.rindex(")")] == "halvornd-send":
            fields = stat[stat.rindex(")") + 2:].split()
            return "SCHED_FIFO %s" % fields[37] if fields[38] == "1" else "normal"
    return "no sender"


def start_load(load, seconds):
    """The load processes, at normal priority (started from this thread, which has it)."""
    if load == "4 busy loops":
        return [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(4)]
    if load == "service flood":
        return [subprocess.Popen([sys.executable, os.path.join(REPO, "tools", "service_load.py"), "flood",
                                  "--port", "4664", "--seconds", str(seconds)], stdout=subprocess.DEVNULL)]
    return []


def machine_probe(seconds):
    """Every millisecond for `seconds`, at real-time priority: a writer wakes and writes the time
    into a pseudo-terminal, a reader in another process reads it; prints in JSON how late the
    writer woke and how late the bytes came."""
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(PROBE_PRIORITY))
    master, slave = pty.openpty()
    tty.setraw(slave)
    results_r, results_w = os.pipe()
    writer = os.fork()
    if writer == 0:
        lateness, due = [], time.monotonic()
        end = due + seconds
        while due < end:
            due += 0.001
            time.sleep(max(0.0, due - time.monotonic()))
            now = time.monotonic()
            lateness.append((now - due) * 1e3)
            os.write(master, struct.pack("d", now))
            due = max(due, now - 0.001)  # after a stall, no burst of catching up
        os.write(master, struct.pack("d", -1.0))
        os.write(results_w, json.dumps({"max_ms": max(lateness)}).encode())
        os._exit(0)
    os.close(results_w)
    delays, pending = [], b""
    give_up = time.monotonic() + seconds + 10
    while time.monotonic() < give_up:
        if not select.select([slave], [], [], 1.0)[0]:
            continue
        pending += os.read(slave, 4096)
        now = time.monotonic()
        count = len(pending) // 8
        stamps = struct.unpack("%dd" % count, pending[:8 * count])
        pending = pending[8 * count:]
        delays += [(now - at) * 1e3 for at in stamps if at >= 0]
        if -1.0 in stamps:
            break
    woke = json.loads(os.read(results_r, 4096))
    os.waitpid(writer, 0)
    print(json.dumps({"wake_max_ms": woke["max_ms"], "delivery_p999_ms": percentile(delays, 99.9),
                      "delivery_max_ms": max(delays)}), flush=True)
    return 0


def measure(daemon, args, load, seconds, log_path):
    t = CATALOGUE[TYPE]
    table = value_cycle(t)
    source = itertools.cycle(table)
    frame_time = t.frame_size * t.byte_time
    rig = Rig(binary=daemon, args=args, log_path=log_path, keep=int(seconds * 400) + 2000,
              make_controller=ControllerProcess)
    load_processes = []
    main = [os.getpid()]  # this interpreter's main thread: only the measurement's bookkeeping
    try:
        rig.start(TYPE, values=table[0], rate_hz=LINE_LOAD / frame_time, pace_line=True,
                  frame_values=lambda: next(source), frame_log=int((seconds + 10) / frame_time))
        known = {tuple(t.expected(raw)) for raw in table}
        if not wait_until(lambda: any(tuple(v) in known for _, _, v in rig.controller.input_values(time.monotonic() - 0.1)),
                          15.0):
            raise Failure("no sensor values reached the controller; see %s" % rig.log_path)
        load_processes = start_load(load, seconds + 3)
        substitutes = [tid for tid in tasks(os.getpid()) if tid != os.getpid()] + tasks(rig.controller.pid)
        at_realtime(substitutes, SUBSTITUTES_PRIORITY)
        time.sleep(1.0)  # the load under way
        policy = streaming_policy(rig.process.pid)
        probe = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--machine-probe", str(seconds)],
                                 stdout=subprocess.PIPE, text=True)
        t0 = time.monotonic()
        time.sleep(seconds)
        t1 = time.monotonic()
        machine = json.loads(probe.communicate(timeout=30)[0])
        load_average = os.getloadavg()[0]
        at_realtime(main, 0)
        if not rig.daemon_running():
            raise Failure("halvornd ended during the measurement")
        result = ages(t, rig, t0, t1)
        result.update(load=load, policy=policy, load_average=load_average, **machine)
        return result
    finally:
        for process in load_processes:
            process.kill()
            process.wait()
        rig.stop()


def ages(t, rig, t0, t1):
    """Packages per second and the age of every package's values at the controller."""
    packages = [(when, tuple(v)) for when, _, v in rig.controller.input_values(t0) if when <= t1]
    written = {}
    for at, raw in rig.sensor.sent_frames():
        written.setdefault(tuple(t.expected(raw)), []).append(at)
    sent = sorted(at for times in written.values() for at in times if t0 <= at <= t1)
    gap = max((b - a) * 1e3 for a, b in zip(sent, sent[1:])) if len(sent) > 1 else None
    found, unmatched = [], 0
    for when, values in packages:
        times = written.get(values, [])
        i = bisect.bisect_right(times, when) - 1
        if i < 0:
            unmatched += 1
        else:
            found.append((when - times[i]) * 1e3)
    return {"packages_per_s": rate([when for when, _ in packages]), "ages": found, "unmatched": unmatched,
            "sensor_gap_ms": gap}


def row(label, rounds):
    pooled = [a for r in rounds for a in r["ages"]]
    quiet = [r for r in rounds if r["delivery_max_ms"] <= QUIET_TERMINAL_MS]
    in_quiet = "%.2f (%d)" % (percentile([a for r in quiet for a in r["ages"]], 99.9), len(quiet)) if quiet else "none"
    each = lambda key, pattern="%.1f": ", ".join(pattern % key(r) for r in rounds)
    return "| %s | %s | %s | %s | %.2f / %.2f / **%.2f** / %.2f | **%s** | %s | %s | %s | %s | %d | %s |" % (
        rounds[0]["load"], label, rounds[0]["policy"], each(lambda r: r["packages_per_s"]),
        percentile(pooled, 50), percentile(pooled, 99), percentile(pooled, 99.9), max(pooled), in_quiet,
        each(lambda r: percentile(r["ages"], 99.9)), each(lambda r: r["wake_max_ms"]),
        each(lambda r: "%.1f / %.1f" % (r["delivery_p999_ms"], r["delivery_max_ms"]), "%s"),
        each(lambda r: r["sensor_gap_ms"]),
        sum(r["unmatched"] for r in rounds), each(lambda r: r["load_average"]))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--machine-probe"]:
        return machine_probe(float(argv[1]))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", default=os.path.join(REPO, "build", "halvornd"))
    parser.add_argument("--seconds", type=float, default=10.0, help="window of each round (default 10)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each setting per load (default 3)")
    parser.add_argument("--loads", default=",".join(LOADS), help="of: %s" % ", ".join(LOADS))
    parser.add_argument("--log", default=os.path.join(REPO, "build", "bench-halvornd.log"))
    parser.add_argument("--markdown", help="write the table here")
    args = parser.parse_args(argv)
    lines = [("| load | daemon | sending thread | packages/s per round | age at the controller median / p99 / "
              "p99.9 / max ms, rounds pooled | age p99.9 ms, rounds whose terminal probe stayed within %.0f ms pooled "
              "(rounds) | age p99.9 per round ms | probe: wake-up late by, max ms | probe: terminal's "
              "bytes late by, p99.9 / max ms | sensor's longest gap ms | packages with values no frame held "
              "| load average |") % QUIET_TERMINAL_MS,
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for load in args.loads.split(","):
        rounds = {label: [] for label, _ in SETTINGS}
        for n in range(args.rounds):
            for label, daemon_args in SETTINGS:
                try:
                    r = measure(args.daemon, daemon_args, load, args.seconds, args.log)
                except Failure as e:
                    print("bench_priority: %s, %s: %s" % (load, label, e), file=sys.stderr)
                    return 1
                rounds[label].append(r)
                print("%-14s round %d %-24s %-14s %6.1f packages/s  age p99.9 %6.2f max %6.2f ms  probe: wake-up "
                      "late %5.2f, bytes late %6.2f ms  load %.1f" % (
                          load, n + 1, label, r["policy"], r["packages_per_s"], percentile(r["ages"], 99.9),
                          max(r["ages"]), r["wake_max_ms"], r["delivery_max_ms"], r["load_average"]), flush=True)
        for label, _ in SETTINGS:
            lines.append(row(label, rounds[label]))
            print(lines[-1], flush=True)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
