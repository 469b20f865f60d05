"""A controller that vanishes without closing the connection, on a real network link: two
private network namespaces joined by a veth pair, the daemon (and this test) in one, the
controller substitute in the other. The link is cut by taking the controller's address away
(its host stops answering, the cable stays), or by taking its end down (the cable is pulled).
Needs root; the namespaces are made and removed here, and every process started is stopped.

HALVORN_CUT_SECONDS sets the long outage (default 3; 20 for the measurement in the notes).
"""

import os
import shutil
import time
import unittest

from e2e_support import (EVENT_TIMEOUT, FAST, ControllerSubstitute, message_of, start_daemon, start_sensor,
                         unique_name, wait_until)
from halvorn.netns import CONTROLLER_ADDRESS, VethLink

SENSOR_TYPE = 6  # float values: a millisecond time stamp rides in Fx
LONG_CUT = float(os.environ.get("HALVORN_CUT_SECONDS", "3"))
STALE = 0.1  # no value older than this may reach the controller
SLACK = 0.05  # from a stamp to its value handed over: a frame or two and a send beat, on a busy machine


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "needs root and iproute2")
class VanishingController(unittest.TestCase):

    def setUp(self):
        self.link = VethLink(str(os.getpid()))
        self.addCleanup(self.link.remove)
        self.link.make()

        # The controller's sockets are made by a thread inside its namespace; this thread (and
        # so the daemon that it starts) moves into the daemon's namespace.
        self.controller = ControllerSubstitute(host=CONTROLLER_ADDRESS, port=30004,
                                               outputs={"actual_TCP_force": [1, 2, 3, 4, 5, 6]})
        self.link.in_controller(self.controller.start)
        self.addCleanup(self.controller.stop)
        self.link.enter_daemon()
        self.addCleanup(self.link.leave)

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

    def cut(self, seconds, stamp_after=5.0, pull=False):
        began = time.monotonic()
        self.stamp_values(began + 1.5)
        # Streaming before the cut, judged by content: values stamped since `began` arrive.
        self.assertTrue(wait_until(lambda: [a for t, _, a in self.ages(began) if t - a >= began], EVENT_TIMEOUT),
                        "no value stamped before the cut arrived\n" + self.daemon.tail())
        # The age the path adds besides the daemon (the substitutes' threads, a busy machine),
        # as it stands now: a bound on age below is the daemon's bound plus this.
        self.path_lag = max((a for _, _, a in self.ages(time.monotonic() - 0.3)), default=0.0)
        if pull:
            self.link.pull()
        else:
            self.link.cut()
        # The link is down by now at the latest (`ip` may take a while to start on a busy
        # machine).
        self.cut_done = time.monotonic()
        self.stamp_values(time.monotonic() + seconds)
        restored = time.monotonic()
        if pull:
            self.link.plug()
        else:
            self.link.restore()
        self.stamp_values(time.monotonic() + stamp_after)
        return restored

    def after_restore(self, seconds, restored):
        after = self.ages(restored)
        self.assertTrue(after, "no values after the restore\n" + self.daemon.tail())
        fresh = [t - restored for t, _, a in after if t - a >= restored]
        print("\n%.1f s cut: %d packages in 2 s after the restore, the first fresh one after %.2f s, oldest %.3f s "
              "(path lag %.3f s)" % (seconds, len(after), min(fresh, default=-1), max(a for _, _, a in after), self.path_lag))
        self.assertTrue(fresh, "no fresh values in 2 s after the restore\n" + self.daemon.tail())
        return after

    def test_after_a_cut_of_any_length_nothing_old_arrives_and_fresh_values_follow(self):
        # A link that acknowledges nothing is reset before the kernel would send anything of
        # the cut again, so nothing queued arrives after the restore; a new connection follows
        # at once, and keeps being tried while the link is down.
        for seconds in (0.3, 1.0, LONG_CUT):
            with self.subTest(cut=seconds):
                restored = self.cut(seconds, stamp_after=2.0)
                after = self.after_restore(seconds, restored)
                # Judged by content and beside the lag the substitutes show: after the restore
                # no value older than STALE arrives, however long the cut.
                late = [(round(a, 3), round(t - restored, 3), conn) for t, conn, a in after
                        if a > STALE + SLACK + self.path_lag]
                self.assertEqual(late, [], "values of the cut arrived late\n" + self.daemon.tail())

    def test_a_pulled_cable_delivers_late_at_most_what_the_kernel_held_for_the_link(self):
        # With the carrier gone the kernel forgets the controller's link address, and the one
        # retransmission it makes at once waits for that address instead of being lost: it may
        # come when the cable is back, on the old connection, ahead of that connection's reset.
        # Nothing the sender handed over after the cut arrives late.
        restored = self.cut(1.0, stamp_after=2.0, pull=True)
        after = self.after_restore(1.0, restored)
        late = [(round(t - a - self.cut_done, 3), round(a, 3), conn) for t, conn, a in after
                if a > STALE + SLACK + self.path_lag]
        print("held by the kernel and delivered after the restore: %d packages" % len(late))
        self.assertEqual([x for x in late if x[0] > 0], [], "values handed over after the cut arrived late")
        self.assertLessEqual(len(late), 3)

    def test_a_controller_that_stays_away_is_noticed_and_connecting_gives_up(self):
        self.stamp_values(time.monotonic() + 1.0)
        self.assertTrue(self.controller.input_values(), self.daemon.tail())
        gone = time.monotonic()
        self.link.pull()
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
