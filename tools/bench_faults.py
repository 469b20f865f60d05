"""Faults and how old the values are that reach the controller meanwhile and after: the parts of
tools/bench_recovery.py that trace every package to its frame. A float sensor (type 6) carries
its frame number in Fx at 500 frames/s, so each package's age is known exactly: from the frame's
last byte written at the sensor to the package's arrival at the controller.

- quiet: the sensor pauses 0.3, 0.5 and 1 s; and a sensor that sends bursts of 50 frames with
  200 ms of quiet between them;
- cuts: the controller on the far end of a veth pair between two private network namespaces,
  its address taken away for 0.3, 0.5, 1, 5 and 20 s, its end of the link set down for 1 and
  2 s (tools/halvorn/netns.py);
- read: one read of the sensor's line fails with EIO while the sensor streams, injected by the
  testing build's seam (--fail-read-on-sigusr2, SIGUSR2) or by strace into the released binary's
  reading thread (the first read after strace attaches returns EIO; strace then detaches).
"""

import os
import re
import signal
import statistics
import subprocess
import tempfile
import time

from bench_every_frame import FrameTrace, carries_frames, numbered
from halvorn.netns import CONTROLLER_ADDRESS, VethLink
from halvorn.rig import ZERO_FEEDBACK, Failure, Rig
from halvorn.sensor.catalogue import CATALOGUE
from halvorn.waiting import wait_until

SENSOR_TYPE = 6
RATE = 500.0
STALE = 0.1  # seconds: no value older than this may reach the controller
CUTS = (("address", 0.3), ("address", 0.5), ("address", 1.0), ("address", 5.0), ("address", 20.0),
        ("link", 1.0), ("link", 2.0))


def aged(rig, since):
    """(arrival, age s, frame number) of every package that arrived since `since` and carries a
    frame; a new engine's zeros before its first frame carry none."""
    if not hasattr(rig, "trace"):
        rig.trace = FrameTrace(rig.sensor.type)
    trace = rig.trace.update(rig.sensor.sent_frames())
    out = []
    for arrived, _, values in rig.controller.input_values(since):
        frame = trace.frame_of(values, arrived)
        if frame is not None:
            out.append((arrived, arrived - frame[0], frame[1]))
    return out


def fresh_since(rig, since, timeout):
    """Arrival of the first package carrying a frame written after `since`, or None."""
    def first():
        return next((a for a, age, _ in aged(rig, since) if a - age > since), None)
    return wait_until(first, timeout, step=0.05)


def streaming_rig(daemon, log, make_controller, **sensor):
    t = CATALOGUE[SENSOR_TYPE]
    rig = Rig(binary=daemon, log_path=log, keep=400000, make_controller=make_controller)
    rig.start(SENSOR_TYPE, values=numbered(t)(), rate_hz=sensor.pop("rate_hz", RATE), pace_line=True,
              frame_values=numbered(t), frame_log=400000, **sensor)
    if not wait_until(lambda: carries_frames(rig, t), 30.0):
        rig.stop()
        raise Failure("%s: no sensor values reached the controller; see %s" % (daemon, log))
    return rig


def settle(rig, seconds=1.5):
    """Until values flow fresh again, then `seconds` more."""
    fresh_since(rig, time.monotonic(), 60.0)
    time.sleep(seconds)


def stale_figures(packages):
    old = [age for _, age, _ in packages if age > STALE]
    repeats = {}
    for _, _, n in packages:
        repeats[n] = repeats.get(n, 0) + 1
    return {"packages": len(packages), "older": len(old), "oldest_s": max((a for _, a, _ in packages), default=None),
            "most_of_one_frame": max(repeats.values(), default=0)}


def quiet(daemon, log, make_controller, pauses=(0.3, 0.5, 1.0)):
    rows = {}
    rig = streaming_rig(daemon, log, make_controller)
    try:
        for pause in pauses:
            settle(rig)
            load = os.getloadavg()[0]
            began = time.monotonic()
            rig.sensor.pause(pause)
            ended = began + pause
            back = fresh_since(rig, ended, 60.0)
            time.sleep(0.3)
            during = [p for p in aged(rig, began) if back is None or p[0] < back]
            rows["sensor quiet %.1f s" % pause] = dict(stale_figures(during), fresh_after_s=back and back - ended,
                                                       load=load)
    finally:
        rig.stop()
    # Bursts: 50 frames (0.1 s) and 0.2 s of quiet, for a while.
    rig = streaming_rig(daemon, log, make_controller, burst_frames=50, burst_quiet=0.2)
    try:
        time.sleep(1.0)
        load = os.getloadavg()[0]
        began = time.monotonic()
        time.sleep(6.0)
        window = [p for p in aged(rig, began) if p[0] <= began + 6.0]
        rows["bursts of 50 frames, 200 ms quiet"] = dict(stale_figures(window), load=load)
    finally:
        rig.stop()
    return rows


def cuts(daemon, log, make_controller, which=CUTS):
    """make_controller(port, outputs, keep, host) starts the controller substitute."""
    rows = {}
    link = VethLink("b%d" % os.getpid()).make()
    controller = None
    try:
        controller = link.in_controller(lambda: make_controller(30004, ZERO_FEEDBACK, 400000, CONTROLLER_ADDRESS))
        link.enter_daemon()
        t = CATALOGUE[SENSOR_TYPE]
        rig = Rig(binary=daemon, log_path=log, controller=controller)
        try:
            rig.add_sensor(SENSOR_TYPE, "ttyHALVORNcut%d" % os.getpid(), rate_hz=RATE, pace_line=True,
                           values=numbered(t)(), frame_values=numbered(t), frame_log=400000)
            rig.start_daemon()
            rig.configure(SENSOR_TYPE, rig.sensor.port_name, host=CONTROLLER_ADDRESS)
            if not wait_until(lambda: carries_frames(rig, t), 30.0):
                raise Failure("%s: no sensor values reached the controller over the veth link" % daemon)
            for how, seconds in which:
                settle(rig, 2.0)
                lag = [age for _, age, _ in aged(rig, time.monotonic() - 1.0)]
                load = os.getloadavg()[0]
                began = time.monotonic()
                link.pull() if how == "link" else link.cut()
                time.sleep(seconds)
                link.plug() if how == "link" else link.restore()
                restored = time.monotonic()
                back = fresh_since(rig, restored, 90.0)
                time.sleep(1.0)
                packages = aged(rig, began)
                late = [age for arrived, age, _ in packages if age > STALE]
                after = [age for arrived, age, _ in packages if arrived >= restored]
                name = ("address removed %g s" if how == "address" else "link down %g s") % seconds
                rows[name] = {"late": len(late), "oldest_late_s": max(late, default=None),
                              "oldest_after_restore_s": max(after, default=None),
                              "fresh_after_s": back and back - restored,
                              "lag_median_ms": 1e3 * statistics.median(lag) if lag else None,
                              "lag_max_ms": 1e3 * max(lag) if lag else None, "load": load}
        finally:
            rig.stop()
    finally:
        link.leave()
        if controller is not None:
            controller.stop()
        link.remove()
    return rows


def inject_with_strace(pid, timeout=10.0):
    """Makes the next read of the daemon's reading thread (its main thread) fail with EIO;
    returns (monotonic time of that read, the strace line)."""
    with tempfile.NamedTemporaryFile("r", prefix="halvorn-strace-", suffix=".txt") as out:
        offset = time.time() - time.monotonic()
        tracer = subprocess.Popen(["strace", "-qq", "-ttt", "-y", "-p", str(pid), "-e", "trace=read",
                                   "-e", "inject=read:error=EIO:when=1", "-o", out.name],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            line = wait_until(lambda: next((x for x in open(out.name).read().splitlines() if "INJECTED" in x), None),
                              timeout, step=0.005)
        finally:
            tracer.send_signal(signal.SIGINT)  # detaches
            tracer.wait(10)
        if not line:
            raise Failure("strace injected no failed read into %d" % pid)
        return float(line.split()[0]) - offset, line


def failed_read(daemon, log, make_controller, testing_args=None):
    """testing_args: the testing binary's command line for its seam; without, strace."""
    rig = Rig(binary=daemon, testing=testing_args is not None, args=testing_args or (), log_path=log,
              keep=400000, make_controller=make_controller)
    t = CATALOGUE[SENSOR_TYPE]
    try:
        rig.start(SENSOR_TYPE, values=numbered(t)(), rate_hz=RATE, pace_line=True, frame_values=numbered(t),
                  frame_log=400000)
        if not wait_until(lambda: carries_frames(rig, t), 30.0):
            raise Failure("%s: no sensor values reached the controller; see %s" % (daemon, log))
        settle(rig, 2.0)
        load = os.getloadavg()[0]
        if testing_args is not None:
            failed, how = time.monotonic(), "SIGUSR2 to the testing build (--fail-read-on-sigusr2)"
            os.kill(rig.process.pid, signal.SIGUSR2)
        else:
            failed, line = inject_with_strace(rig.process.pid)
            fd = re.search(r"read\((\d+)<([^>]*)>", line)
            how = "strace, the main thread's next read (%s): EIO" % ("fd %s, %s" % fd.groups() if fd else line)
        back = fresh_since(rig, failed, 20.0)
        time.sleep(max(0.0, failed + 3.0 - time.monotonic()))
        diagnostics = rig.call("get_diagnostics")
        arrived = [a for a, _, _ in aged(rig, failed + 2.0) if a <= failed + 3.0]
        return {"how": how, "fresh_after_s": back and back - failed, "message": rig.call("get_message"),
                "sensor": diagnostics["sensor"]["state"], "controller": diagnostics["controller_input"]["state"],
                "packages_sent_per_s": diagnostics["controller_input"]["packages_sent_per_s"],
                "packages_per_s_at_controller": float(len(arrived)),
                "run_endings": diagnostics["since_start"]["run_endings"], "load": load}
    finally:
        rig.stop()


def _cell(rounds, name, key, pattern, none="-"):
    """One build's figure in every round, joined; "-" where the row has no such figure."""
    return ", ".join("-" if key not in x[name] else none if x[name][key] is None else pattern % x[name][key]
                     for x in rounds)


def _load(builds, name):
    every = [x[name]["load"] for rounds in builds for x in rounds if name in x]
    return "%.1f to %.1f" % (min(every), max(every))


def markdown(labels, builds, part):
    """The table of quiet, cuts or read; builds: per build, the part's figures of every round."""
    heads = lambda what: " | ".join("%s: %s" % (what, l) if i == 0 else l for i, l in enumerate(labels))
    rule = lambda columns: "|" + "---|" * columns
    cols = lambda key, pattern, none="-": [_cell(rounds, name, key, pattern, none) for rounds in builds]
    lines = []
    if part == "quiet":
        lines = ["| sensor | %s | %s | %s | %s | load average |" % (
            heads("packages carrying a frame older than 100 ms (of all in the quiet)"), heads("oldest value s"),
            heads("most packages with one frame"), heads("fresh values after the quiet's end s")),
            rule(2 + 4 * len(labels))]
        for name in builds[0][0]:
            older = [", ".join("%d of %d" % (x[name]["older"], x[name]["packages"]) for x in rounds) for rounds in builds]
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                name, " | ".join(older), " | ".join(cols("oldest_s", "%.3f")),
                " | ".join(cols("most_of_one_frame", "%d")), " | ".join(cols("fresh_after_s", "%.3f", "none in 60 s")),
                _load(builds, name)))
    elif part == "cuts":
        lines = ["| cut | %s | %s | %s | %s | age at the controller before the cut, median / max ms | load average |" % (
            heads("late packages (older than 100 ms)"), heads("oldest late s"),
            heads("oldest after the restore s"), heads("fresh values after the restore s")),
            rule(3 + 4 * len(labels))]
        for name in builds[0][0]:
            lag = "; ".join("%s: %s" % (label, ", ".join("%.0f / %.0f" % (x[name]["lag_median_ms"], x[name]["lag_max_ms"])
                                                        for x in rounds if x[name]["lag_median_ms"] is not None))
                            for label, rounds in zip(labels, builds))
            lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                name, " | ".join(cols("late", "%d")), " | ".join(cols("oldest_late_s", "%.3f")),
                " | ".join(cols("oldest_after_restore_s", "%.3f")),
                " | ".join(cols("fresh_after_s", "%.2f", "none in 90 s")), lag, _load(builds, name)))
    elif part == "read":
        lines = ["| build | injected by | status 3 s after | sensor / controller link | packages sent per second "
                 "(get_diagnostics) / at the controller | run endings | fresh values after s | load average |",
                 rule(8)]
        for label, rounds in zip(labels, builds):
            for how in rounds[0]:
                for x in rounds:
                    r = x[how]
                    endings = ", ".join("%s: %d" % kv for kv in sorted(r["run_endings"].items())) or "none"
                    lines.append("| %s | %s | %s | %s / %s | %d / %.0f | %s | %s | %.1f |" % (
                        label, r["how"], r["message"], r["sensor"], r["controller"], r["packages_sent_per_s"],
                        r["packages_per_s_at_controller"], endings,
                        "none in 20 s" if r["fresh_after_s"] is None else "%.2f" % r["fresh_after_s"], r["load"]))
    return "\n".join(lines) + "\n"
