"""A controller that vanishes without closing the connection, on a real network link: two
private network namespaces joined by a veth pair, the daemon (and this test) in one, the
controller substitute in the other. The link is cut by taking the controller's end down.
Needs root; the namespaces are made and removed here, and every process started is stopped.

HALVORN_CUT_SECONDS sets the long outage (default 3; 20 for the measurement in the notes).
"""

import ctypes
import os
import shutil
import subprocess
import threading
import time
import unittest

from e2e_support import (EVENT_TIMEOUT, FAST, ControllerSubstitute, message_of, start_daemon, start_sensor,
                         unique_name, wait_until)

CLONE_NEWNET = 0x40000000
CONTROLLER_ADDRESS = "10.211.0.2"
DAEMON_ADDRESS = "10.211.0.1"
SENSOR_TYPE = 6  # float values: a millisecond time stamp rides in Fx
LONG_CUT = float(os.environ.get("HALVORN_CUT_SECONDS", "3"))
STALE = 0.1  # no value older than this may reach the controller (what was in flight at a stall aside)
IN_FLIGHT = 0.1  # the sender hands nothing over while a value this old is unacknowledged
SLACK = 0.05  # from a stamp to its value handed over: a frame or two and a send beat, on a busy machine

_libc = ctypes.CDLL(None, use_errno=True)


def ip(*args):
    subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)


def enter(namespace_path):
    """Moves the calling thread into the network namespace at namespace_path."""
    fd = os.open(namespace_path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + namespace_path)
    finally:
        os.close(fd)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "needs root and iproute2")
class VanishingController(unittest.TestCase):

    def setUp(self):
        tag = str(os.getpid())
        self.daemon_ns, self.controller_ns = "hv11d" + tag, "hv11c" + tag
        self.far_end = "hv11b" + tag
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        self.addCleanup(os.close, self.home)
        for namespace in (self.daemon_ns, self.controller_ns):
            ip("netns", "add", namespace)
            self.addCleanup(ip, "netns", "del", namespace)
            ip("-n", namespace, "link", "set", "lo", "up")
        ip("link", "add", "hv11a" + tag, "netns", self.daemon_ns, "type", "veth",
           "peer", "name", self.far_end, "netns", self.controller_ns)
        ip("-n", self.daemon_ns, "addr", "add", DAEMON_ADDRESS + "/24", "dev", "hv11a" + tag)
        ip("-n", self.controller_ns, "addr", "add", CONTROLLER_ADDRESS + "/24", "dev", self.far_end)
        ip("-n", self.daemon_ns, "link", "set", "hv11a" + tag, "up")
        ip("-n", self.controller_ns, "link", "set", self.far_end, "up")

        # The controller's sockets are made by a thread inside its namespace; this thread (and
        # so the daemon that it starts) moves into the daemon's namespace.
        self.controller = ControllerSubstitute(host=CONTROLLER_ADDRESS, port=30004,
                                               outputs={"actual_TCP_force": [1, 2, 3, 4, 5, 6]})
        failure = []

        def start_controller():
            try:
                enter("/run/netns/" + self.controller_ns)
                self.controller.start()
            except Exception as error:  # reported on the test's thread below
                failure.append(error)
        starter = threading.Thread(target=start_controller)
        starter.start()
        starter.join(10)
        if failure:
            raise failure[0]
        self.addCleanup(self.controller.stop)
        enter("/run/netns/" + self.daemon_ns)
        self.addCleanup(lambda: _libc.setns(self.home, CLONE_NEWNET))

        self.name = unique_name("v")
        self.sensor = start_sensor(self, SENSOR_TYPE, self.name, values=(0, 1, 2, 3, 4, 5))
        self.scale = self.sensor.type.expected((1, 0, 0, 0, 0, 0))[0]
        self.t0 = time.monotonic()
        self.daemon = start_daemon(self, FAST + ["--service-port", "4664", "--rtsi-port", "30004"])
        self.assertEqual(self.daemon.service().set_config(SENSOR_TYPE, CONTROLLER_ADDRESS, self.name), 1)

    def stamp_values(self, until):
        """Keeps the sensor's Fx at the time (ms since t0) until `until` (monotonic)."""
        while time.monotonic() < until:
            stamp = (round((time.monotonic() - self.t0) * 1000.0), 1, 2, 3, 4, 5)
            self.sensor.set_values(stamp)
            time.sleep(0.002)

    def ages(self, since):
        """(receipt time, conn, age in s) of every input package received after `since`. A new
        engine sends zeros until it has its first frame: those carry no sensor value, no age."""
        return [(t, conn, t - (self.t0 + value[0] / self.scale / 1000.0))
                for t, conn, value in self.controller.input_values() if t >= since and any(value)]

    def cut(self, seconds, stamp_after=5.0):
        began = time.monotonic()
        self.stamp_values(began + 1.5)
        # Streaming before the cut, judged by content: values stamped since `began` arrive.
        self.assertTrue(wait_until(lambda: [a for t, _, a in self.ages(began) if t - a >= began], EVENT_TIMEOUT),
                        "no value stamped before the cut arrived\n" + self.daemon.tail())
        # The age the path adds besides the daemon (the substitutes' threads, a busy machine),
        # as it stands now: a bound on age below is the daemon's bound plus this.
        self.path_lag = max((a for _, _, a in self.ages(time.monotonic() - 0.3)), default=0.0)
        ip("-n", self.controller_ns, "link", "set", self.far_end, "down")
        # The link is down by now at the latest (`ip` may take a while to start on a busy
        # machine): the in-flight bound counts from here.
        self.cut_done = time.monotonic()
        self.stamp_values(time.monotonic() + seconds)
        restored = time.monotonic()
        ip("-n", self.controller_ns, "link", "set", self.far_end, "up")
        self.stamp_values(time.monotonic() + stamp_after)
        return restored

    def test_long_outage_ends_the_run_and_no_old_value_arrives_afterwards(self):
        restored = self.cut(LONG_CUT)
        self.daemon.wait_for_output(r"^Controller connection lost$", 1)
        self.daemon.wait_for_output(r"^No controller feedback for 1000 ms$", 1)
        after = self.ages(restored)
        first_second = [a for t, _, a in after if t < restored + 1.0]
        print("\n%.0f s cut: %d packages in the first second after the restore, oldest %.3f s; "
              "%d in all %.0f s after, oldest %.3f s" % (
                  LONG_CUT, len(first_second), max(first_second, default=0), len(after), 5.0,
                  max((a for _, _, a in after), default=0)))
        self.assertTrue(after, "no values after the restore\n" + self.daemon.tail())
        # The run ended and its connection was reset, so nothing queued by the sender comes
        # late: judged by content, no value stamped before the restore arrives after it. Only
        # what was in flight at the cut may (the sender hands values over until the oldest
        # unacknowledged one is IN_FLIGHT old): copies of its retransmission that the kernel
        # holds while it resolves the controller's link address again.
        stale = [(t - a, t - restored, conn, a) for t, conn, a in after if t - a < restored - SLACK]
        in_flight = [s for s in stale if s[0] <= self.cut_done + IN_FLIGHT + SLACK]
        print("in flight at the cut and delivered after the restore: %d packages" % len(in_flight))
        self.assertEqual([s[1:] for s in stale if s not in in_flight], [],
                         "values handed over after the in-flight limit arrived late\n" + self.daemon.tail())

    def test_short_stall_delivers_late_only_what_was_in_flight(self):
        # The sender hands values to the kernel only while the oldest one unacknowledged is
        # younger than IN_FLIGHT: what it handed over in that time after the cut arrives late,
        # after the retransmissions; nothing handed over later may. After the restore the link
        # address is resolved again, a short stall of its own, with the same bound.
        before = len(self.controller.input_values())
        restored = self.cut(1.0, stamp_after=2.0)
        after = self.ages(restored)
        stale = [(t - a, a) for t, _, a in after if a >= STALE]
        print("\n1 s stall: %d packages after the restore, %d of them older than %.1f s (oldest %.3f s)"
              % (len(after), len(stale), STALE, max((a for _, a in stale), default=0)))
        # A value's stamp reaches the sender within a few frames and a beat (SLACK).
        late_from_the_cut = [stamp for stamp, _ in stale if stamp > self.cut_done + IN_FLIGHT + SLACK
                             and stamp < restored]
        self.assertEqual(late_from_the_cut, [], "values handed over after the in-flight limit arrived late")
        self.assertEqual([a for stamp, a in stale if stamp >= restored and a > IN_FLIGHT + SLACK + self.path_lag], [],
                         "path lag %.3f s" % self.path_lag)
        self.assertGreater(len(self.controller.input_values()), before)

    def test_a_controller_that_stays_away_is_noticed_and_connecting_gives_up(self):
        self.stamp_values(time.monotonic() + 1.0)
        self.assertTrue(self.controller.input_values(), self.daemon.tail())
        gone = time.monotonic()
        ip("-n", self.controller_ns, "link", "set", self.far_end, "down")
        self.daemon.wait_for_output(r"^Controller connection lost$", EVENT_TIMEOUT)
        self.daemon.wait_for_output(r"^No controller feedback for 1000 ms$", EVENT_TIMEOUT)
        noticed = time.monotonic() - gone
        self.assertTrue(wait_until(lambda: message_of(self.daemon) == "Connect fail", 15),
                        "status %r\n%s" % (message_of(self.daemon), self.daemon.tail()))
        attempts = time.monotonic() - gone
        print("\nlost noticed after %.1f s, first failed connect reported after %.1f s" % (noticed, attempts))
        self.assertLess(attempts, 10.0)


if __name__ == "__main__":
    unittest.main()
