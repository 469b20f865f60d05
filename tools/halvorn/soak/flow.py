"""What the soak watches: the controller substitute's events (Flow) and the daemon's own
account of its state over XML-RPC (DaemonWatch, get_diagnostics)."""

import re
import threading
import time

# The endings of a run that the controller link caused; every other ending is the sensor's
# side (a failed read, a device that would not open, a silent line).
CONTROLLER_SIDE_ENDINGS = ("Connect fail", "Version check fail", "Controller connection lost")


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



class DaemonWatch:
    """The daemon's state as get_diagnostics reports it, polled by the monitor and around every
    fault: its engine runs, how they ended (by the status text), failed reads and sends."""

    def __init__(self):
        self.lock = threading.Lock()
        self.latest = None
        self.polls = 0

    def poll(self, proxy):
        diagnostics = proxy.get_diagnostics()
        with self.lock:
            self.latest = diagnostics
            self.polls += 1
        return diagnostics

    @staticmethod
    def sensor_side_endings(diagnostics):
        """Runs ended so far on the sensor's side of the engine."""
        return sum(times for text, times in diagnostics["since_start"]["run_endings"].items()
                   if not text.startswith(CONTROLLER_SIDE_ENDINGS))

    def figures(self):
        """The summary's line of the daemon's own figures, or None before the first poll."""
        with self.lock:
            d = self.latest
        if d is None:
            return None
        endings = d["since_start"]["run_endings"]
        # Read errors carry the read's result in the text: one line for all of them.
        grouped = {}
        for text, times in endings.items():
            key = "Error from read" if text.startswith("Error from read") else text
            grouped[key] = grouped.get(key, 0) + times
        return ("%d engine runs, %d failed reads, %d packages sent, %d failed sends; run endings: %s"
                % (d["since_start"]["engine_runs"], d["sensor"]["failed_reads"],
                   d["controller_input"]["packages_sent"], d["controller_input"]["failed_sends"],
                   ", ".join("%s %d" % e for e in sorted(grouped.items(), key=lambda e: -e[1])) or "none"))
