"""The soak's faults: a quiet stretch, a fault (sometimes a second one while the daemon
recovers), then the wait for the recovery and its checks. Part of the Soak (halvorn.soak.run),
whose state it shares; it runs on the soak's main thread."""

import time

from halvorn.sensor.catalogue import COUNT16, PACKED12
from halvorn.soak import FAULT_KINDS, SENDER_CYCLE, SENSOR_FAULTS
from halvorn.soak.flow import DaemonWatch


class Faults:
    """Fault injection and recovery checks, mixed into the Soak."""

    def random_values(self, previous):
        t = self.sensor_type
        if t.kind == COUNT16:
            raw = [self.rng.randint(-30000, 30000) for _ in range(6)]
        elif t.kind == PACKED12:
            raw = [self.rng.randint(-2000, 2000) for _ in range(6)]
        else:
            raw = [round(self.rng.uniform(-500.0, 500.0), 3) for _ in range(6)]
        return self.sensor_type.check_raw(raw)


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
            # The daemon's count of runs ended on the sensor's side, before the fault.
            fault["sensor_endings"] = DaemonWatch.sensor_side_endings(self.daemon_watch.poll(self.fault_proxy))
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
        if at is not None:
            self.check_ending(burst)
        if self.failures:
            self.stop_event.set()

    def check_ending(self, burst):
        """A sensor that went away while an engine streamed ends that engine's run on the
        sensor's side, as the daemon itself reports it (get_diagnostics' run endings). Judged
        once values flow again on a newer run, which the old run's end came before; only for
        bursts of sensor faults, since a controller drop in the same burst may end the run first."""
        first = burst[0]
        if first["engine"] is None or any(f["kind"] not in SENSOR_FAULTS for f in burst):
            return
        self.ending_checks += 1
        endings = DaemonWatch.sensor_side_endings(self.daemon_watch.poll(self.fault_proxy))
        if endings <= first["sensor_endings"]:
            self.fail("fault %d (%s): the daemon reports no run ended on the sensor's side since (%d before and"
                      " after); %s" % (first["number"], first["kind"], endings, self.daemon_watch.figures()))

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

