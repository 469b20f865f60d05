#!/usr/bin/python3
"""Fault soak: the built daemon between the controller substitute and the sensor substitute for
a given time, while the controller drops its connections (numbering its recipes from 0 or from 1
at random), the sensor goes away and comes back, the daemon is switched to the null type for a
stretch with controller drops in it, and front ends hammer the service with set_config and the
three queries.

    python3 tools/soak.py SECONDS [--seed N] [--type CODE] [--binary build/halvornd_testing]

Checks, each reported in the summary (exit status 1 if any fails):
  crash       the daemon runs until the end and ends only through our SIGTERM
  hang        every service call answers within --call-timeout; input values reach the controller
              and feedback values reach the front end without a stall that no fault explains
  recovery    after every fault, values flow again within --recovery-bound: sensor values on a
              new engine connection, and after a controller drop also fresh feedback values at
              the front end
  gone sensor once the sensor is gone, the engine stops sending: no input package on the engine's
              connection later than the fault plus one sender cycle plus --gone-margin (seen at
              the controller), and in the daemon's own ordered output at most one block of value
              lines (the cycle that was under way) after the engine's first "Error from read"
  null type   while the null type is configured, after the first controller drop no engine runs
              (no input subscription reaches the controller) and the feedback comes back after
              every drop within --recovery-bound
  resources   descriptors, threads and resident memory of the daemon flat from the first window
              (first minute, or first 20 % of a short run) to the last one

Randomness comes from one seed, printed at the start and in the summary; --seed repeats a run's
sensor type, values and sequence of faults (the daemon's own timing varies from run to run).
"""

import argparse
import collections
import os
import random
import re
import signal
import statistics
import sys
import threading
import time
import traceback

_HERE = os.path.dirname(os.path.abspath(__file__))
_REPO = os.path.dirname(_HERE)
sys.path.insert(0, _HERE)
sys.path.insert(0, os.path.join(_REPO, "tests", "support"))

from halvorn_testlib import Daemon, free_port  # noqa: E402
from rtsi_controller import ControllerSubstitute  # noqa: E402
from sensor_sim import CATALOGUE, COUNT16, PACKED12, SensorSubstitute  # noqa: E402

SENDER_CYCLE = 0.004          # the engine's sleep between two sends
PASS_PAUSE_US = 200000        # passes every fifth of a second instead of every 30 s
CONFIG_POLL_US = 20000
LONG_RUN = 600.0              # at and beyond this many seconds: the full call count
LONG_RUN_CALLS = 100000
FRONT_END_GRACE = 2.0         # front ends may finish their planned calls this long after the end
FEEDBACK_TICK = 0.2           # the monitor's period: resource sample, feedback counter, probe
FAULT_KINDS = ("drop", "close", "hangup", "null")
DEFAULT_TYPES = (0, 1, 2, 4, 5, 6, 7, 8)

# Resource slack between the first and the last window. Descriptors and threads come and go
# with the daemon's state (engine running or between passes, service sessions of the front
# ends), so the peaks may differ by a few; a leak per fault or per call grows without bound.
FD_SLACK = 4
THREAD_SLACK = 3
RSS_SLACK_KB = 4096
RSS_SLACK_RATIO = 0.10


def fmt_values(values):
    return ",".join("%g" % v for v in values)


class Flow:
    """What the controller substitute sees, from its event callback: per connection its kind,
    package count and times, and the latest input values (as the substitute prints them)."""

    _INPUT = re.compile(r"^input conn=(\d+) recipe=\d+ external_force_torque=(\S+)")
    _CONNECT = re.compile(r"^connect conn=(\d+)")
    _DISCONNECT = re.compile(r"^disconnect conn=(\d+)")
    _SUBSCRIBE = re.compile(r"^subscribe (input|output) conn=(\d+)")

    def __init__(self, stall_bound):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.conns = {}           # id -> dict(kind, opened, closed, count, first, last, values)
        self.max_conn = 0
        self.engine_conn = None   # the latest connection with an input subscription
        self.inputs = 0
        self.last_input = None
        self.stall_bound = stall_bound
        self.stalls = []          # (start, end) of gaps longer than stall_bound between inputs
        self.connects = 0

    def on_event(self, text):
        now = time.monotonic()
        with self.changed:
            m = self._INPUT.match(text)
            if m:
                conn = self.conns.setdefault(int(m.group(1)), self._new(now))
                conn["count"] += 1
                conn["last"] = now
                if conn["first"] is None:
                    conn["first"] = now
                conn["values"] = m.group(2)
                if self.last_input is not None and now - self.last_input > self.stall_bound:
                    self.stalls.append((self.last_input, now))
                self.last_input = now
                self.inputs += 1
            elif self._CONNECT.match(text):
                conn_id = int(self._CONNECT.match(text).group(1))
                self.conns.setdefault(conn_id, self._new(now))
                self.max_conn = max(self.max_conn, conn_id)
                self.connects += 1
            elif self._DISCONNECT.match(text):
                conn_id = int(self._DISCONNECT.match(text).group(1))
                self.conns.setdefault(conn_id, self._new(now))["closed"] = now
            elif self._SUBSCRIBE.match(text):
                kind, conn_id = self._SUBSCRIBE.match(text).groups()
                conn = self.conns.setdefault(int(conn_id), self._new(now))
                conn["kind"] = kind
                if kind == "input":
                    self.engine_conn = int(conn_id)
            self.changed.notify_all()

    @staticmethod
    def _new(now):
        return {"kind": None, "opened": now, "closed": None, "count": 0, "first": None, "last": None,
                "values": None}

    def snapshot(self):
        """(highest connection id so far, the engine connection open now or None)."""
        with self.lock:
            engine = self.engine_conn
            if engine is not None and self.conns[engine]["closed"] is not None:
                engine = None
            return self.max_conn, engine

    def recovered_since(self, max_conn, expected_text):
        """Time of the first input package with the expected values on a connection newer than
        max_conn, or None."""
        with self.lock:
            for conn_id, conn in self.conns.items():
                if conn_id > max_conn and conn["kind"] == "input" and conn["values"] == expected_text:
                    return conn["last"]
            return None

    def wait_for_connect(self, after_count, timeout):
        with self.changed:
            deadline = time.monotonic() + timeout
            while self.connects <= after_count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True


class OutputWatch:
    """Reads the daemon's output file as it grows (never the whole of it twice) and checks the
    engine's order of lines: after an engine's first "Error from read" at most one block of
    value lines (the send cycle that was under way) may follow before that engine ends."""

    def __init__(self, fd):
        self.fd = fd
        self.offset = 0
        self.partial = b""
        self.engines = 0
        self.read_errors = 0
        self.lost = 0
        self.connect_fail = 0
        self.version_fail = 0
        self.blocks = 0
        self.after_error = None        # blocks after the current engine's first read error
        self.worst_after_error = 0
        self.violations = []           # engine numbers with more than one block after the error

    def poll(self):
        while True:
            chunk = os.pread(self.fd, 1 << 20, self.offset)
            if not chunk:
                return
            self.offset += len(chunk)
            lines = (self.partial + chunk).split(b"\n")
            self.partial = lines.pop()
            for line in lines:
                self._line(line)

    def _line(self, line):
        if line.startswith(b"index: 0 : "):
            self.blocks += 1
            if self.after_error is not None:
                self.after_error += 1
        elif line == b"Connect ProtocolParse":
            self._end_engine()
            self.engines += 1
        elif line.startswith(b"Error from read: "):
            self.read_errors += 1
            if self.after_error is None:
                self.after_error = 0
        elif line == b"Controller connection lost":
            self.lost += 1
        elif line == b"Connect fail":
            self.connect_fail += 1
        elif line == b"Version check fail":
            self.version_fail += 1

    def _end_engine(self):
        if self.after_error is not None:
            self.worst_after_error = max(self.worst_after_error, self.after_error)
            if self.after_error > 1:
                self.violations.append((self.engines, self.after_error))
        self.after_error = None

    def finish(self):
        self.poll()
        self._end_engine()


class Soak:
    def __init__(self, args):
        self.args = args
        self.seconds = args.seconds
        self.rng = random.Random(args.seed)
        # Not type 3 by default: its even parity does not stick on a pseudo-terminal, so glibc's
        # tcsetattr fails for every engine after the first on the same line ("Error from
        # tcsetattr"), which no real serial port does.
        self.type_code = args.type if args.type is not None else self.rng.choice(DEFAULT_TYPES)
        self.sensor_type = CATALOGUE[self.type_code]
        self.failures = []
        self.stop_event = threading.Event()
        self.flow = Flow(args.stall_bound)
        self.faults = collections.Counter()
        self.faults_log = []   # dicts: kind, time, max_conn, engine, recovered, recovery
        self.recoveries = 0
        self.calls = collections.Counter()
        self.call_errors = []
        self.latencies = []
        self.latency_lock = threading.Lock()
        self.samples = []      # (time, fds, threads, rss_kb)
        self.feedback_lock = threading.Lock()
        self.feedback_counter = 0
        self.feedback_seen = []   # (time, counter) at each change seen at the front end
        self.feedback_stalls = []
        self.gone_checks = 0
        self.gone_worst = None
        self.gone_late_packages = 0
        self.null_drops = []      # seconds from a drop under the null type to fresh feedback
        self.null_engines = 0
        self.controller = None
        self.sensor = None
        self.daemon = None
        self.output = None

    # ----- helpers

    def fail(self, text):
        self.failures.append(text)
        print("FAIL: " + text, flush=True)

    def log(self, text):
        if self.args.verbose:
            print("[%8.3f] %s" % (time.monotonic() - self.t0, text), flush=True)

    def random_values(self, previous):
        t = self.sensor_type
        if t.kind == COUNT16:
            raw = [self.rng.randint(-30000, 30000) for _ in range(6)]
        elif t.kind == PACKED12:
            raw = [self.rng.randint(-2000, 2000) for _ in range(6)]
        else:
            raw = [round(self.rng.uniform(-500.0, 500.0), 3) for _ in range(6)]
        return self.sensor_type.check_raw(raw)

    def expected_text(self):
        return fmt_values(self.sensor.expected())

    def bump_feedback(self):
        with self.feedback_lock:
            self.feedback_counter += 1
            counter = self.feedback_counter
            self.controller.set_outputs({"actual_TCP_force": [counter, 1.5, -2.0, 0.25, 10.0, -0.125],
                                         "ft_raw_wrench": [100.0, 200.5, -300.25, 0.001, -0.002, counter]})
        return counter

    def tail(self, count=25):
        """The daemon's last lines without the value lines, which would hide everything else."""
        lines = [line for line in self.daemon.output().splitlines()
                 if not line.startswith(("index: ", "Force:  ", "xmlRpc call config"))]
        return "\n".join("    | " + line for line in lines[-count:])

    def open_connections(self):
        with self.flow.lock:
            conns = ", ".join("%d %s (%d packages, latest %s)" % (i, c["kind"], c["count"], c["values"])
                              for i, c in sorted(self.flow.conns.items()) if c["closed"] is None) or "none"
        return "%s; sensor %s, expected %s, frames sent %d%s" % (
            conns, self.sensor.state, self.expected_text(), self.sensor.frames_sent,
            "" if self.sensor.error is None else ", sensor substitute failed: %r" % self.sensor.error)

    def proc(self, name):
        return "/proc/%d/%s" % (self.daemon.process.pid, name)

    def sample_resources(self):
        try:
            fds = len(os.listdir(self.proc("fd")))
            threads = len(os.listdir(self.proc("task")))
            rss = 0
            with open(self.proc("status")) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
            self.samples.append((time.monotonic(), fds, threads, rss))
        except OSError:
            pass  # the daemon is gone; the monitor reports that

    # ----- the run

    def run(self):
        args = self.args
        self.t0 = time.monotonic()
        rtsi_port = free_port()
        service_port = free_port()
        name = "ttyHALVORNsoak%dx" % os.getpid()
        print("soak: %g s, seed %d, sensor type %d (%s), port name %s"
              % (self.seconds, args.seed, self.type_code, self.sensor_type.name, name), flush=True)
        print("soak: repeat with: scripts/soak.sh %g --seed %d" % (self.seconds, args.seed), flush=True)
        try:
            self.controller = ControllerSubstitute("127.0.0.1", rtsi_port, on_event=self.flow.on_event,
                                                   history=args.history).start()
            self.bump_feedback()
            self.sensor = SensorSubstitute(self.type_code, link_path="/dev/" + name, rate_hz=500,
                                           values=self.random_values(None)).start()
            binary = args.binary
            self.daemon = Daemon(["--service-port", service_port, "--config-poll-us", CONFIG_POLL_US,
                                  "--pass-pause-us", PASS_PAUSE_US, "--rtsi-port", rtsi_port],
                                 testing=True, binary=binary)
            # The daemon's output file, read as it grows; Daemon.output() would decode all of it
            # on every call.
            self.output = OutputWatch(self.daemon._log.fileno())
            self.daemon.wait_for_port(timeout=args.recovery_bound)
            self.config = (self.type_code, "127.0.0.1", name)
            proxy = self.daemon.service(timeout=args.call_timeout)
            self.fault_proxy = proxy
            if proxy.set_config(*self.config) != 1:
                self.fail("set_config did not return 1")
            if self.wait_recovered(0, self.expected_text(), time.monotonic()) is None:
                self.fail("no sensor values at the controller within %g s of the configuration\n%s"
                          % (args.recovery_bound, self.tail()))
                return
            self.t_start = time.monotonic()
            self.t_end = self.t_start + self.seconds
            threads = [threading.Thread(target=self.guarded, args=(self.monitor,), name="monitor")]
            total = round(LONG_RUN_CALLS * min(self.seconds, LONG_RUN) / LONG_RUN)
            self.call_target = total
            for i in range(args.front_ends):
                share = total // args.front_ends + (1 if i < total % args.front_ends else 0)
                threads.append(threading.Thread(target=self.guarded, args=(self.front_end, i, share),
                                                name="front-end-%d" % i))
            for thread in threads:
                thread.start()
            try:
                self.guarded(self.inject_faults)
                # The front ends finish their planned calls (a few may be due right at the end).
                for thread in threads[1:]:
                    thread.join(FRONT_END_GRACE + args.call_timeout)
            finally:
                self.stop_event.set()
                for thread in threads:
                    thread.join(args.call_timeout + 5)
                    if thread.is_alive():
                        self.fail("%s did not end" % thread.name)
            self.t_stop = time.monotonic()
            self.final_checks()
        finally:
            self.shutdown()
        self.summary()

    def guarded(self, body, *args):
        try:
            body(*args)
        except Exception:
            self.fail("%s raised:\n%s" % (threading.current_thread().name, traceback.format_exc()))
            self.stop_event.set()

    def wait_recovered(self, max_conn, expected, since):
        """Waits for sensor values on a connection newer than max_conn; returns the time."""
        deadline = since + self.args.recovery_bound
        while time.monotonic() < deadline:
            at = self.flow.recovered_since(max_conn, expected)
            if at is not None:
                return at
            if not self.daemon.running():
                return None
            time.sleep(0.01)
        return None

    def wait_feedback(self, counter, since):
        deadline = since + self.args.recovery_bound
        while time.monotonic() < deadline:
            with self.feedback_lock:
                if self.feedback_seen and self.feedback_seen[-1][1] >= counter:
                    return self.feedback_seen[-1][0]
            if not self.daemon.running():
                return None
            time.sleep(0.01)
        return None

    # ----- fault injection (main thread)

    def inject_faults(self):
        args = self.args
        number = 0
        while not self.stop_event.is_set() and time.monotonic() < self.t_end:
            # A quiet stretch of random length, then a fault, sometimes a second one while the
            # daemon is still recovering (half of those timed into a connection's handshake).
            quiet = self.rng.uniform(args.quiet_min, args.quiet_max)
            if self.stop_event.wait(min(quiet, max(0.0, self.t_end - time.monotonic()))):
                break
            if time.monotonic() >= self.t_end:
                break
            burst = [self.inject_one(self.rng.choice(FAULT_KINDS), number)]
            number += 1
            if self.rng.random() < args.burst_chance:
                if self.rng.random() < 0.5:
                    connects = self.flow.connects
                    if self.flow.wait_for_connect(connects, 2.0):
                        # Mostly within the first milliseconds: the handshake is short.
                        time.sleep(self.rng.uniform(0.0, 0.005 if self.rng.random() < 0.7 else 0.03))
                        burst.append(self.inject_one("drop", number, timing="handshake"))
                        number += 1
                else:
                    time.sleep(self.rng.uniform(0.0, 0.3))
                    burst.append(self.inject_one(self.rng.choice(FAULT_KINDS), number, timing="recovering"))
                    number += 1
            self.await_recovery(burst)

    def inject_one(self, kind, number, timing="quiet"):
        max_conn, engine = self.flow.snapshot()
        fault = {"number": number, "kind": kind, "timing": timing, "max_conn": max_conn, "engine": engine,
                 "time": time.monotonic(), "feedback": None, "recovered": None}
        if kind == "null":
            self.null_phase(fault)
        elif kind == "drop":
            self.controller.set_faults(recipe_ids_from_zero=self.rng.random() < 0.5)
            self.controller.drop_clients()
            fault["time"] = time.monotonic()
            # Fresh feedback values only after the drop: only a new subscription can carry them.
            fault["feedback"] = self.bump_feedback()
            self.sensor.set_values(self.random_values(self.sensor.values))
        else:
            if kind == "close":
                self.sensor.close_master()
            else:
                self.sensor.hangup()
            fault["time"] = time.monotonic()
            time.sleep(self.rng.uniform(0.0, self.args.reopen_max))
            self.sensor.set_values(self.random_values(None))
            self.sensor.reopen()
        self.faults[kind] += 1
        self.faults_log.append(fault)
        self.log("fault %d %s (%s) engine conn %s" % (number, kind, timing, engine))
        return fault

    def null_phase(self, fault):
        """The null type for a while, with controller drops in it. The running engine keeps its
        type until the first drop ends its run; from then on no engine may run, and the feedback
        must come back after every drop. Then the sensor type again (recovery as usual)."""
        sensor_config = self.config
        self.config = (-1,) + tuple(sensor_config[1:])  # the front ends switch too
        time.sleep(0.1)  # a front-end call still carrying the sensor type lands before ours
        self.fault_proxy.set_config(*self.config)
        first_drop = None
        for i in range(self.rng.randint(1, 3)):
            time.sleep(self.rng.uniform(0.2, 1.0))
            self.controller.set_faults(recipe_ids_from_zero=self.rng.random() < 0.5)
            dropped = time.monotonic()
            self.controller.drop_clients()
            first_drop = first_drop or dropped
            counter = self.bump_feedback()
            at = self.wait_feedback(counter, dropped)
            if at is None:
                self.fail("null type: no fresh feedback within %g s of controller drop %d\n%s"
                          % (self.args.recovery_bound, i + 1, self.tail()))
                break
            self.null_drops.append(at - dropped)
        time.sleep(self.rng.uniform(0.0, 0.5))
        engines = [s for s in self.controller.subscriptions() if s.kind == "input" and s.time > first_drop]
        if engines:
            self.null_engines += len(engines)
            self.fail("null type: %d input subscription(s) after the first drop, e.g. conn %d at %.3f s"
                      % (len(engines), engines[0].conn, engines[0].time - first_drop))
        self.config = sensor_config
        self.sensor.set_values(self.random_values(self.sensor.values))
        fault["max_conn"], _ = self.flow.snapshot()
        self.fault_proxy.set_config(*self.config)
        fault["time"] = first_drop

    def await_recovery(self, burst):
        expected = self.expected_text()
        last = burst[-1]
        at = self.wait_recovered(last["max_conn"], expected, last["time"])
        feedback_at = None
        drops = [f for f in burst if f["kind"] == "drop"]
        if drops and at is not None:
            feedback_at = self.wait_feedback(drops[-1]["feedback"], drops[-1]["time"])
        for fault in burst:
            fault["recovered"] = at if not drops or feedback_at is not None else None
            if fault["recovered"] is not None:
                fault["recovered"] = max(at, feedback_at or at)
            if fault["recovered"] is not None and fault["recovered"] - fault["time"] <= self.args.recovery_bound:
                self.recoveries += 1
                self.log("fault %d recovered after %.3f s"
                         % (fault["number"], fault["recovered"] - fault["time"]))
            else:
                what = "sensor values on a new connection" if at is None else "fresh feedback values"
                self.fail("fault %d (%s, %s) not recovered within %g s: no %s; open controller connections:"
                          " %s\n%s" % (fault["number"], fault["kind"], fault["timing"], self.args.recovery_bound,
                                       what, self.open_connections(), self.tail()))
        # The gone-sensor check needs the old connection's last package, which has surely arrived
        # by now: recovery happened on a newer connection.
        for fault in burst:
            self.check_gone(fault)
        if self.failures:
            self.stop_event.set()

    def check_gone(self, fault):
        if fault["kind"] in ("drop", "null") or fault["engine"] is None:
            return
        with self.flow.lock:
            conn = self.flow.conns[fault["engine"]]
            last = conn["last"]
        self.gone_checks += 1
        if last is None:
            return
        late = last - fault["time"]
        self.gone_worst = late if self.gone_worst is None else max(self.gone_worst, late)
        if late > SENDER_CYCLE + self.args.gone_margin:
            self.gone_late_packages += 1
            self.fail("fault %d (%s): input package on engine connection %d %.3f s after the sensor was gone"
                      % (fault["number"], fault["kind"], fault["engine"], late))

    # ----- front ends and monitor

    def front_end(self, index, share):
        proxy = self.daemon.service(timeout=self.args.call_timeout)
        queries = ("get_message", "get_actual_TCP_force", "get_ft_raw_wrench")
        # Two calls an iteration: set_config, then one of the queries in turn.
        iterations = (share + 1) // 2
        period = self.seconds / max(1, iterations)
        # A generator of its own: the fault sequence must not depend on how threads interleave.
        begin = time.monotonic() + random.Random("%d-%d" % (self.args.seed, index)).uniform(0, period)
        latencies = []
        calls = collections.Counter()
        k = 0
        made = 0
        while made < share and not self.stop_event.is_set() and time.monotonic() < self.t_end + FRONT_END_GRACE:
            due = begin + k * period
            delay = due - time.monotonic()
            if delay > 0 and self.stop_event.wait(delay):
                break
            for method in ("set_config", queries[(k + index) % 3]):
                if made >= share:
                    break
                started = time.monotonic()
                try:
                    if method == "set_config":
                        result = proxy.set_config(*self.config)
                        if result != 1:
                            self.call_errors.append("set_config returned %r" % (result,))
                    else:
                        getattr(proxy, method)()
                except Exception as error:  # a timeout or a broken connection: the service hangs
                    self.call_errors.append("%s: %s" % (method, error))
                    self.fail("front end %d: %s failed after %.2f s: %s"
                              % (index, method, time.monotonic() - started, error))
                    break
                latencies.append(time.monotonic() - started)
                calls[method] += 1
                made += 1
            else:
                k += 1
                continue
            break
        with self.latency_lock:
            self.latencies.extend(latencies)
            self.calls.update(calls)

    def monitor(self):
        proxy = self.daemon.service(timeout=self.args.call_timeout)
        last_counter = None
        last_change = time.monotonic()
        while not self.stop_event.wait(FEEDBACK_TICK):
            if not self.daemon.running():
                self.fail("daemon ended during the run with status %s\n%s"
                          % (self.daemon.process.returncode, self.tail()))
                self.stop_event.set()
                return
            self.sample_resources()
            self.output.poll()
            self.bump_feedback()
            text = proxy.get_actual_TCP_force()
            now = time.monotonic()
            counter = int(float(text.split(",")[0])) if text else 0
            if counter != last_counter:
                with self.feedback_lock:
                    self.feedback_seen.append((now, counter))
                    del self.feedback_seen[:-100]
                if now - last_change > self.args.stall_bound:
                    self.feedback_stalls.append((last_change, now))
                last_counter, last_change = counter, now

    # ----- checks and summary

    def unexplained(self, stalls, kinds):
        times = [f["time"] for f in self.faults_log if f["kind"] in kinds]
        return [(a, b) for a, b in stalls if not any(a - 0.5 <= t <= b for t in times)]

    def final_checks(self):
        args = self.args
        if not self.daemon.running():
            self.fail("daemon not running at the end (status %s)" % self.daemon.process.returncode)
        if self.flow.last_input is not None and time.monotonic() - self.flow.last_input > args.stall_bound:
            self.flow.stalls.append((self.flow.last_input, time.monotonic()))
        for a, b in self.unexplained(self.flow.stalls, FAULT_KINDS):
            self.fail("input values stalled %.2f s at %.1f s without a fault" % (b - a, a - self.t_start))
        for a, b in self.unexplained(self.feedback_stalls, ("drop", "null")):
            self.fail("feedback values stalled %.2f s at %.1f s without a controller drop"
                      % (b - a, a - self.t_start))
        total_calls = sum(self.calls.values())
        if not self.failures and total_calls < 0.9 * self.call_target:
            self.fail("front ends made %d calls, fewer than 90%% of the %d planned: the service is too slow"
                      % (total_calls, self.call_target))
        self.check_resources()

    def check_resources(self):
        if not self.samples:
            self.fail("no resource samples")
            return
        window = min(60.0, 0.2 * self.seconds)
        first = [s for s in self.samples if s[0] <= self.t_start + window]
        last = [s for s in self.samples if s[0] >= self.t_stop - window]
        if not first or not last:
            self.fail("too few resource samples")
            return
        self.windows = (window, first, last)
        # Peaks and medians: a leak per fault or per call raises both for good, while the
        # counts of a healthy daemon move within a band set by its state at each sample.
        for index, name, slack in ((1, "descriptors", FD_SLACK), (2, "threads", THREAD_SLACK)):
            peak_before = max(s[index] for s in first)
            peak_after = max(s[index] for s in last)
            median_before = statistics.median(s[index] for s in first)
            median_after = statistics.median(s[index] for s in last)
            if peak_after > peak_before + slack or median_after > median_before + slack:
                self.fail("%s grew: first window median %g peak %d, last window median %g peak %d (slack %d)"
                          % (name, median_before, peak_before, median_after, peak_after, slack))
        before = statistics.median(s[3] for s in first)
        after = statistics.median(s[3] for s in last)
        allowed = before * (1 + RSS_SLACK_RATIO) + RSS_SLACK_KB
        if after > allowed:
            self.fail("resident memory grew: median %d kB in the first window, %d kB in the last (allowed %d kB)"
                      % (before, after, allowed))

    def shutdown(self):
        self.stop_event.set()
        status = None
        if self.daemon is not None:
            running = self.daemon.running()
            status = self.daemon.stop(timeout=self.args.call_timeout)
            if self.output is not None:
                self.output.finish()
            if running and status != -signal.SIGTERM:
                self.fail("daemon ended with status %s on SIGTERM, not by the signal" % status)
            if self.output is not None and self.output.violations:
                self.fail("value lines after the engine's first read error (engine, blocks): %s"
                          % self.output.violations[:10])
            self.daemon.close()
        self.exit_status = status
        if self.sensor is not None:
            self.sensor.stop()
        if self.controller is not None:
            self.controller.stop()

    def summary(self):
        duration = getattr(self, "t_stop", time.monotonic()) - getattr(self, "t_start", self.t0)
        lat = sorted(self.latencies)
        recov = [f["recovered"] - f["time"] for f in self.faults_log if f["recovered"] is not None]
        out = self.output
        print("\n==== soak summary ====")
        print("seed %d, sensor type %d (%s), duration %.1f s (asked %g s)"
              % (self.args.seed, self.type_code, self.sensor_type.name, duration, self.seconds))
        print("faults injected: %d (%s); handshake-timed %d, during recovery %d"
              % (sum(self.faults.values()), ", ".join("%s %d" % (k, self.faults[k]) for k in FAULT_KINDS),
                 sum(1 for f in self.faults_log if f["timing"] == "handshake"),
                 sum(1 for f in self.faults_log if f["timing"] == "recovering")))
        if recov:
            print("recoveries: %d of %d, time mean %.3f s, max %.3f s (bound %g s)"
                  % (self.recoveries, len(self.faults_log), statistics.mean(recov), max(recov),
                     self.args.recovery_bound))
        else:
            print("recoveries: %d of %d" % (self.recoveries, len(self.faults_log)))
        print("service calls: %d (set_config %d, get_message %d, get_actual_TCP_force %d, get_ft_raw_wrench %d;"
              " planned %d), errors %d"
              % (sum(self.calls.values()), self.calls["set_config"], self.calls["get_message"],
                 self.calls["get_actual_TCP_force"], self.calls["get_ft_raw_wrench"],
                 getattr(self, "call_target", 0), len(self.call_errors)))
        if lat:
            print("call latency: median %.1f ms, 99%% %.1f ms, max %.1f ms (bound %g s)"
                  % (1000 * lat[len(lat) // 2], 1000 * lat[int(len(lat) * 0.99)], 1000 * lat[-1],
                     self.args.call_timeout))
        print("input packages at the controller: %d on %d engine connections; connections accepted %d"
              % (self.flow.inputs, sum(1 for c in self.flow.conns.values() if c["kind"] == "input"),
                 self.flow.max_conn))
        if out is not None:
            print("daemon output: %d engines, %d value blocks, %d read errors, %d controller losses,"
                  " %d connect fails, %d version check fails"
                  % (out.engines, out.blocks, out.read_errors, out.lost, out.connect_fail, out.version_fail))
            print("gone sensor: %d engine connections checked, latest package %s s after the fault"
                  " (bound %.3f s); at most %d value block(s) after an engine's first read error (bound 1)"
                  % (self.gone_checks, "-" if self.gone_worst is None else "%.3f" % self.gone_worst,
                     SENDER_CYCLE + self.args.gone_margin,
                     out.worst_after_error))
        print("null type: %d controller drops, feedback back after max %s s; %d engine(s) under it (bound 0)"
              % (len(self.null_drops), "%.3f" % max(self.null_drops) if self.null_drops else "-",
                 self.null_engines))
        if self.samples:
            s0, s1 = self.samples[0], self.samples[-1]
            print("descriptors %d -> %d, threads %d -> %d, VmRSS %d kB -> %d kB (start -> end)"
                  % (s0[1], s1[1], s0[2], s1[2], s0[3], s1[3]))
        if hasattr(self, "windows"):
            window, first, last = self.windows
            band = lambda samples, i: "%d/%g/%d" % (min(s[i] for s in samples), statistics.median(
                s[i] for s in samples), max(s[i] for s in samples))
            print("first/last %.0f s (min/median/max): descriptors %s -> %s, threads %s -> %s, VmRSS median"
                  " %d kB -> %d kB (slack: %d descriptors, %d threads, %d%% + %d kB)"
                  % (window, band(first, 1), band(last, 1), band(first, 2), band(last, 2),
                     statistics.median(s[3] for s in first), statistics.median(s[3] for s in last),
                     FD_SLACK, THREAD_SLACK, round(100 * RSS_SLACK_RATIO), RSS_SLACK_KB))
        print("daemon exit status on SIGTERM: %s" % self.exit_status)
        if self.failures:
            print("RESULT: FAILED (%d check(s)); repeat with --seed %d" % (len(self.failures), self.args.seed))
            for failure in self.failures:
                print("  - " + failure.splitlines()[0])
        else:
            print("RESULT: passed")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Fault soak of the daemon between the substitutes")
    parser.add_argument("seconds", type=float, help="how long to soak")
    parser.add_argument("--seed", type=int, help="seed of all randomness (default: a new one)")
    parser.add_argument("--type", type=int, choices=sorted(CATALOGUE), help="sensor type (default: from the seed)")
    parser.add_argument("--binary", help="daemon binary (default: build/halvornd_testing or $HALVORND_TESTING)")
    parser.add_argument("--front-ends", type=int, default=4, help="front-end threads (default 4)")
    parser.add_argument("--call-timeout", type=float, default=10.0,
                        help="a service call must answer within this (default 10 s)")
    parser.add_argument("--recovery-bound", type=float, default=15.0,
                        help="values must flow again this long after a fault (default 15 s)")
    parser.add_argument("--stall-bound", type=float, default=3.0,
                        help="longest gap in the flow of values that no fault explains (default 3 s)")
    parser.add_argument("--gone-margin", type=float, default=1.0,
                        help="allowance for scheduling and delivery after a sensor is gone (default 1 s)")
    parser.add_argument("--quiet-min", type=float, default=0.3, help="shortest quiet stretch between faults")
    parser.add_argument("--quiet-max", type=float, default=3.0, help="longest quiet stretch between faults")
    parser.add_argument("--reopen-max", type=float, default=1.0, help="longest time a sensor stays away")
    parser.add_argument("--burst-chance", type=float, default=0.3,
                        help="chance of a second fault while the daemon recovers (default 0.3)")
    parser.add_argument("--history", type=int, default=20000,
                        help="records the controller substitute keeps of each kind (default 20000)")
    parser.add_argument("--verbose", action="store_true", help="print every fault and recovery")
    args = parser.parse_args(argv)
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 32)
    soak = Soak(args)
    soak.run()
    return 1 if soak.failures else 0


if __name__ == "__main__":
    sys.exit(main())
