"""Failure paths as a front end sees them, and recovery on the next pass. The daemon is the
testing build with passes every fifth of a second."""

import os
import time
import unittest

from e2e_support import (EVENT_TIMEOUT, FEEDBACK, BetweenSubstitutes, message_of, six_decimals, start_sensor,
                         unique_name, wait_until)


class Recovery(BetweenSubstitutes):

    def setUp(self):
        self.start()

    def assert_message(self, expected, timeout=EVENT_TIMEOUT):
        seen = wait_until(lambda: message_of(self.daemon) == expected, timeout)
        self.assertTrue(seen, "status never %r, last %r\n%s"
                        % (expected, message_of(self.daemon), self.daemon.tail()))

    def streamed(self, controller, sensor, minimum=20, since=0.0):
        """At least `minimum` packages with the sensor's values, received after `since`
        (time.monotonic()): an earlier sensor of the test may have sent the same values."""
        expected = list(sensor.expected())
        return controller.wait_for(
            lambda: len([v for t, _, v in controller.input_values() if t >= since and list(v) == expected])
            >= minimum, EVENT_TIMEOUT)

    def test_unreachable_controller(self):
        self.controller.stop()
        name = unique_name("u")
        start_sensor(self, 1, name)
        self.configure(1, name)
        self.assert_message("Connect fail")
        self.daemon.wait_for_output(r"^Connect fail$")

    def test_refused_version(self):
        self.controller.set_faults(refuse_version=True)
        name = unique_name("v")
        start_sensor(self, 1, name)
        self.configure(1, name)
        self.assert_message("Version check fail")

    def test_no_matching_device(self):
        name = unique_name("m")
        self.configure(2, name)
        self.assert_message("No matching serial port found : /dev/" + name)

    def test_matching_device_that_cannot_be_opened(self):
        # A listed entry whose device is gone: a link left behind by an unplugged adapter.
        listed = unique_name("o")
        os.symlink("/nonexistent/halvorn-device", "/dev/" + listed)
        self.addCleanup(os.unlink, "/dev/" + listed)
        self.configure(2, listed)
        self.assert_message("Error opening : /dev/%s %s" % (listed, os.strerror(2)))
        self.daemon.wait_for_output(r"^serial port found : /dev/%s$" % listed)

    def test_the_named_device_and_no_other_is_opened(self):
        # A name that only partly matches a listed device: that device is not started.
        listed = unique_name("p")
        start_sensor(self, 4, listed)
        self.configure(4, listed[:-1])
        self.daemon.wait_for_output(r"^serial port found : /dev/%s$" % listed)
        self.assert_message("Error opening : /dev/%s No such file or directory" % listed[:-1])
        self.assertEqual(self.controller.input_values(), [])
        # A name that is part of another listed name (ttyS1 beside ttyS10): the named one.
        short = unique_name("s")
        longer = start_sensor(self, 4, short + "0", values=(1, 2, 3, 4, 5, 6))
        named = start_sensor(self, 4, short, values=(7, 8, 9, 10, 11, 12))
        self.configure(4, short)
        self.assertTrue(self.streamed(self.controller, named), self.daemon.tail())
        self.assertFalse([v for _, _, v in self.controller.input_values() if list(v) == list(longer.expected())])

    def test_null_protocol_reports_a_refusing_controller(self):
        self.controller.set_faults(refuse_version=True)
        self.configure(-1, unique_name("n"))
        self.assert_message("Version check fail")
        self.controller.set_faults(refuse_version=False)
        self.assert_message("Configuration is complete", timeout=EVENT_TIMEOUT)

    def test_null_protocol_with_unreachable_controller_looks_for_no_device(self):
        self.controller.stop()
        name = unique_name("z")
        start_sensor(self, 1, name)
        self.configure(-3, name)
        self.daemon.wait_for_output(r"^Connect fail$")
        time.sleep(1.0)  # passes every 0.2 s: later passes look for no device either
        # With no sensor the feedback's link is what the status tells of.
        self.assertEqual(message_of(self.daemon), "Connect fail")
        self.assertNotIn("serial port found", self.daemon.output())

    def test_sensor_that_vanishes_and_comes_back(self):
        controller = self.controller
        for vanish in ("close_master", "hangup"):
            with self.subTest(vanish=vanish):
                name = unique_name(vanish[0])
                sensor = start_sensor(self, 4, name)
                since = time.monotonic()
                self.configure(4, name)
                self.assertTrue(self.streamed(controller, sensor, since=since), self.daemon.tail())

                getattr(sensor, vanish)()
                expected = "Error from read: -1" if vanish == "close_master" else "Error from read: 0"
                # A closed master fails the read once with -1, then reads return 0.
                self.daemon.wait_for_output(r"^Error from read: ")
                self.assertTrue(wait_until(lambda: message_of(self.daemon).startswith("Error from read: "), EVENT_TIMEOUT))
                if vanish == "hangup":
                    self.assertEqual(message_of(self.daemon), expected)
                sensor.reopen()
                sensor.set_values((111, -222, 333, -444, 555, -666))
                self.assertTrue(self.streamed(controller, sensor), self.daemon.tail())
                sensor.stop()

    def test_feedback_connection_dropped_is_subscribed_again(self):
        controller = self.controller
        self.configure(42, unique_name("f"))
        self.assertTrue(wait_until(lambda: self.service.get_actual_TCP_force()
                                   == six_decimals(FEEDBACK["actual_TCP_force"]), 5.0), self.daemon.tail())
        outputs = lambda: [s for s in controller.subscriptions() if s.kind == "output"]
        self.assertEqual(len(outputs()), 1)

        controller.drop_clients()
        controller.set_outputs({"actual_TCP_force": [9, 8, 7, 6, 5, 4]})
        self.assertTrue(wait_until(lambda: self.service.get_actual_TCP_force()
                                   == six_decimals([9, 8, 7, 6, 5, 4]), 5.0), self.daemon.tail())
        self.assertEqual(len(outputs()), 2)

    def test_feedback_packages_that_came_before_a_close_are_stored(self):
        # Three replies of the handshake, three data packages, then the controller closes.
        self.controller.set_faults(close_after=6)
        self.configure(-1, unique_name("k"))
        self.assertTrue(wait_until(lambda: self.service.get_actual_TCP_force()
                                   == six_decimals(FEEDBACK["actual_TCP_force"]), 5.0), self.daemon.tail())

    def test_controller_connection_lost_while_streaming_is_reconnected(self):
        controller = self.controller
        name = unique_name("c")
        sensor = start_sensor(self, 1, name)
        self.configure(1, name)
        self.assertTrue(self.streamed(controller, sensor), self.daemon.tail())

        controller.drop_clients()
        self.daemon.wait_for_output(r"^Controller connection lost$")
        sensor.set_values((10, 20, 30, 40, 50, 60))
        self.assertTrue(self.streamed(controller, sensor), self.daemon.tail())


if __name__ == "__main__":
    unittest.main()
