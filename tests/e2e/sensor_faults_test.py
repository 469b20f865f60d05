"""Sensors that do what real ones do and the daemon must cope with: values whose bytes look like
a frame start, stray bytes on the line, a sensor that falls silent, a sensor of another type than
configured. The testing build, with passes every fifth of a second."""

import unittest

from e2e_support import (CATALOGUE, FAST, BetweenSubstitutes, data_model, free_port, message_of,
                         start_controller, start_daemon, start_sensor, unique_name, wait_until)

SILENT = "No frame from the sensor for 500 ms"


class SensorFaults(BetweenSubstitutes):

    def setUp(self):
        self.start()

    def test_values_near_the_frame_mark_and_stray_bytes_never_reach_the_controller_wrong(self):
        for code in sorted(CATALOGUE):
            with self.subTest(type=CATALOGUE[code].name):
                self.one_noisy_type(code)

    def one_noisy_type(self, code):
        t = CATALOGUE[code]
        controller = start_controller(self)
        daemon = start_daemon(self, FAST + ["--service-port", free_port(), "--rtsi-port", controller.port])
        sensor = start_sensor(self, code, unique_name("p%d" % code), rate_hz=400,
                              frame_values=data_model(code, "near-pattern", seed=code + 1),
                              stray_every=0.25, seed=code + 1, frame_log=100000)
        self.assertEqual(daemon.service().set_config(code, "127.0.0.1", sensor.port_name), 1)
        self.assertTrue(controller.wait_for(lambda: len(controller.input_values()) >= 1, 5.0), daemon.tail())
        began = controller.input_values()[0][0]
        # About eight bursts of stray bytes.
        self.assertTrue(sensor.wait_for_frames(sensor.frames_sent + 800, 10.0))
        self.assertGreaterEqual(sensor.strays_sent, 4)

        # The packages first: a frame the daemon has sent on may be logged by the substitute a
        # moment after its last byte went out, so the log is read once a later frame is in it.
        packages = controller.input_values()
        self.assertTrue(sensor.wait_for_frames(sensor.frames_sent + 1, 2.0))
        sent = {tuple(t.expected(raw)) for _, raw in sensor.sent_frames()}
        wrong = [v for _, _, v in packages if tuple(v) not in sent and list(v) != [0.0] * 6]
        self.assertEqual(wrong, [], "values that no frame held reached the controller")
        # New frames keep arriving: every quarter second after the first brings new values.
        arrivals = {}
        for when, _, v in packages:
            arrivals.setdefault(tuple(v), when)
        first = min((w for v, w in arrivals.items() if v in sent), default=None)
        self.assertIsNotNone(first, "no frame taken\n" + daemon.tail())
        self.assertLess(first - began, 0.5)
        end = packages[-1][0]
        window = first
        while window + 0.25 <= end:
            fresh = [v for v, w in arrivals.items() if window <= w < window + 0.25]
            self.assertTrue(fresh, "no new frame between %.2f and %.2f s" % (window - began, window + 0.25 - began))
            window += 0.25
        self.assertEqual(message_of(daemon), "Configuration is complete")

    def test_a_sensor_that_pauses_is_reported_and_started_again(self):
        t = CATALOGUE[2]
        name = unique_name("q")
        sensor = start_sensor(self, 2, name, rate_hz=400, frame_values=data_model(2, "rest"),
                              wait_for_command=True)
        self.configure(2, name)
        self.assertTrue(sensor.wait_for_frames(100, 5.0), self.daemon.tail())
        self.assertEqual(sensor.received(), t.start_command)
        sensor.pause(1.0)
        seen = wait_until(lambda: message_of(self.daemon) == SILENT, 3.0, step=0.01)
        self.assertTrue(seen, "status never %r\n%s" % (SILENT, self.daemon.tail()))
        self.daemon.wait_for_output(r"^%s$" % SILENT)
        # The next pass opens the port again and sends the start command again.
        self.assertTrue(sensor.wait_for_received(2 * len(t.start_command), 3.0), self.daemon.tail())
        self.assertEqual(sensor.received(), 2 * t.start_command)
        # Once the sensor streams again its frames reach the controller again.
        resumed = sensor.frames_sent + 200
        self.assertTrue(sensor.wait_for_frames(resumed, 5.0))
        latest = list(t.expected(sensor.values))
        self.assertTrue(self.controller.wait_for(
            lambda: any(list(v) == latest for _, _, v in self.controller.input_values()[-300:]), 5.0))

    def test_a_sensor_of_another_type_gives_no_values_and_is_reported(self):
        name = unique_name("o")
        # A 16-bit sensor streaming while the daemon expects the 28-byte float type.
        sensor = start_sensor(self, 1, name, rate_hz=400, frame_values=data_model(1, "rest"))
        self.configure(0, name)
        seen = wait_until(lambda: message_of(self.daemon) == SILENT, 5.0, step=0.01)
        self.assertTrue(seen, "status never %r\n%s" % (SILENT, self.daemon.tail()))
        # Every pass sends the configured type's start command again.
        start = CATALOGUE[0].start_command
        self.assertTrue(wait_until(lambda: sensor.received().count(start) >= 2, 5.0),
                        "%r\n%s" % (sensor.received(), self.daemon.tail()))
        # Nothing is sent before a run's first frame: no zeros in the sensor's place, and no
        # values from frames of another type.
        self.assertEqual([v for _, _, v in self.controller.input_values()], [])


if __name__ == "__main__":
    unittest.main()
