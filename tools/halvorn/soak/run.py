"""The fault soak's run: the daemon between the substitutes (halvorn.rig), front ends calling
the service, a monitor of resources, feedback and the daemon's diagnostics, and the faults
(halvorn.soak.faults) on the main thread; checks and summary in halvorn.soak.report."""

import collections
import os
import random
import signal
import threading
import time
import traceback

from halvorn.rig import Rig
from halvorn.sensor.catalogue import CATALOGUE
from halvorn.soak import (CONFIG_POLL_US, DEFAULT_TYPES, FEEDBACK_TICK, FRONT_END_GRACE, LONG_RUN,
                          LONG_RUN_CALLS, PASS_PAUSE_US)
from halvorn.soak.faults import Faults
from halvorn.soak.flow import DaemonWatch, Flow, fmt_values
from halvorn.soak.report import Report


class Soak(Faults, Report):
    """One soak run, as tools/soak.py describes it; run() runs it and prints the summary."""

    def __init__(self, args):
        self.args = args
        self.seconds = args.seconds
        self.rng = random.Random(args.seed)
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
        self.ending_checks = 0    # sensor faults judged by the daemon's run endings
        self.null_drops = []      # seconds from a drop under the null type to fresh feedback
        self.null_engines = 0
        self.daemon_watch = DaemonWatch()
        self.rig = None
        self.controller = None
        self.sensor = None
        self.daemon = None

    # ----- helpers

    def fail(self, text):
        self.failures.append(text)
        print("FAIL: " + text, flush=True)

    def log(self, text):
        if self.args.verbose:
            print("[%8.3f] %s" % (time.monotonic() - self.t0, text), flush=True)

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
        name = "ttyHALVORNsoak%dx" % os.getpid()
        print("soak: %g s, seed %d, sensor type %d (%s), port name %s"
              % (self.seconds, args.seed, self.type_code, self.sensor_type.name, name), flush=True)
        print("soak: repeat with: scripts/soak.sh %g --seed %d" % (self.seconds, args.seed), flush=True)
        try:
            # Quiet: the soak judges the daemon by its diagnostics, not by its value lines.
            self.rig = Rig(binary=args.binary, testing=True,
                           args=["--quiet", "--config-poll-us", CONFIG_POLL_US, "--pass-period-us", PASS_PAUSE_US])
            self.controller = self.rig.start_controller(on_event=self.flow.on_event, history=args.history)
            self.bump_feedback()
            self.sensor = self.rig.add_sensor(self.type_code, name, rate_hz=500, values=self.random_values(None))
            self.daemon = self.rig.start_daemon(timeout=args.recovery_bound)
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
            self.daemon_watch.poll(proxy)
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

    def shutdown(self):
        self.stop_event.set()
        status = None
        if self.daemon is not None:
            running = self.daemon.running()
            if running and getattr(self, "fault_proxy", None) is not None:
                try:
                    self.daemon_watch.poll(self.fault_proxy)  # the figures of the summary
                except Exception as error:  # a hang is reported; the summary keeps the last poll's
                    self.fail("get_diagnostics at the end failed: %s" % error)
            status = self.daemon.stop(timeout=self.args.call_timeout)
            if running and status != -signal.SIGTERM:
                self.fail("daemon ended with status %s on SIGTERM, not by the signal" % status)
        self.exit_status = status
        if self.rig is not None:
            self.rig.stop()
