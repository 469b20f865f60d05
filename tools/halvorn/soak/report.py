"""The soak's checks at the end (stalls no fault explains, the calls made, resources flat from
the first window to the last) and its summary. Part of the Soak (halvorn.soak.run)."""

import statistics
import time

from halvorn.soak import (FAULT_KINDS, FD_SLACK, RSS_SLACK_KB, RSS_SLACK_RATIO, SENDER_CYCLE,
                          THREAD_SLACK)


class Report:
    """Final checks and summary, mixed into the Soak."""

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


    def summary(self):
        duration = getattr(self, "t_stop", time.monotonic()) - getattr(self, "t_start", self.t0)
        lat = sorted(self.latencies)
        recov = [f["recovered"] - f["time"] for f in self.faults_log if f["recovered"] is not None]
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
        figures = self.daemon_watch.figures()
        if figures is not None:
            print("daemon's diagnostics at the end: %s" % figures)
        print("gone sensor: %d engine connections checked, latest package %s s after the fault (bound %.3f s);"
              " %d sensor fault(s) judged by the run endings in the daemon's diagnostics"
              % (self.gone_checks, "-" if self.gone_worst is None else "%.3f" % self.gone_worst,
                 SENDER_CYCLE + self.args.gone_margin, self.ending_checks))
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

