"""Slow and slow-starting sensors stream; a line that stays silent is still reported. The
daemon at its own silence limit (500 ms) between the substitutes."""

import time
import unittest

from e2e_support import EVENT_TIMEOUT, BetweenSubstitutes, message_of, start_sensor, unique_name, wait_until

SILENT = "No frame from the sensor for 500 ms"


class SlowSensors(BetweenSubstitutes):

    def setUp(self):
        self.start()

    def values_arrive(self, sensor, since, timeout):
        expected = list(sensor.expected())
        return self.controller.wait_for(
            lambda: any(t >= since and list(v) == expected for t, _, v in self.controller.input_values()), timeout)

    def test_healthy_slow_sensors_stream_and_stay_streaming(self):
        # The slowest line of the catalogue at 5 frames a second; and 5 a second from a sensor
        # that sends its first frame 2 s after the start command. Locking on takes 8 frames.
        cases = (("19200 bit/s, 5 frames/s", dict(rate_hz=5, pace_line=True)),
                 ("starts 2 s after its command", dict(rate_hz=5, wait_for_command=True, start_delay=2.0)))
        for n, (case, options) in enumerate(cases):
            with self.subTest(case=case):
                name = unique_name("s%d" % n)
                sensor = start_sensor(self, 8, name, **options)
                since = time.monotonic()
                self.configure(8, name)
                self.assertTrue(self.values_arrive(sensor, since, EVENT_TIMEOUT), "%s\n%s" % (case, self.daemon.tail()))
                # Streaming, and no run ended for silence while it went on at its pace.
                time.sleep(1.5)
                self.assertNotIn(SILENT, self.daemon.output())
                self.assertEqual(self.service.get_diagnostics()["since_start"]["run_endings"], {})
                # Once it has streamed, a line that stays silent is reported.
                sensor.pause(EVENT_TIMEOUT)
                self.daemon.wait_for_output("^%s$" % SILENT, EVENT_TIMEOUT)
                self.restart_daemon()

    def restart_daemon(self):
        self.daemon.close()
        self.start()

    def test_a_silent_line_is_reported_and_nothing_is_sent(self):
        name = unique_name("q")
        start_sensor(self, 4, name, rate_hz=0)
        began = time.monotonic()
        self.configure(4, name)
        self.assertTrue(wait_until(lambda: self.service.get_diagnostics()["sensor"]["waiting_for_first_frame"], EVENT_TIMEOUT))
        self.assertTrue(wait_until(lambda: message_of(self.daemon) == SILENT, EVENT_TIMEOUT), self.daemon.tail())
        # Reported 3 s after the start command; well before a second run could stream.
        print("\nsilent line reported after %.2f s" % (time.monotonic() - began))
        diagnostics = self.service.get_diagnostics()
        self.assertEqual(self.controller.input_values(), [])
        self.assertEqual(diagnostics["controller_input"]["packages_sent"], 0)


if __name__ == "__main__":
    unittest.main()
