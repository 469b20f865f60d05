"""A detected fault costs a second at most: the daemon at its own pass timings between the
substitutes. A pass starts at most every half second, from start to start, however long the
fault has lasted, and one that stays costs a log line when it begins, not one per pass; a new
configuration ends a pause; the feedback subscription retries about once a second. Each bound
below is far over what the daemon needs on an idle machine (docs/performance.md has the
figures)."""

import time
import unittest

from e2e_support import (EVENT_TIMEOUT, FEEDBACK, free_port, start_controller, start_daemon, start_sensor, unique_name,
                         wait_until)

# Only the wait for the first configuration is shortened; every pause is the daemon's own.
OWN_PAUSES = ["--config-poll-us", "20000"]
BACK_WITHIN = 5.0  # seconds: the claim is about 1 s; a busy machine gets a margin, 30 s fails


class QuickRecovery(unittest.TestCase):

    def start(self, extra=(), **faults):
        self.controller = start_controller(self, **faults)
        self.daemon = start_daemon(self, OWN_PAUSES + list(extra) + ["--service-port", free_port(),
                                                                     "--rtsi-port", self.controller.port])
        self.service = self.daemon.service()

    def seconds_until_values(self, expected, since):
        """Seconds from `since` (monotonic) until the controller receives `expected`; None if
        not within BACK_WITHIN after now."""
        expected = list(expected)
        got = self.controller.wait_for(
            lambda: [t for t, _, v in self.controller.input_values() if t >= since and list(v) == expected],
            BACK_WITHIN + max(0.0, since - time.monotonic()))
        return (got[0] - since) if got else None

    def streaming(self, code=4, rate_hz=500):
        name = unique_name("r")
        sensor = start_sensor(self, code, name, rate_hz=rate_hz)
        self.assertEqual(self.service.set_config(code, "127.0.0.1", name), 1)
        self.assertIsNotNone(self.seconds_until_values(sensor.expected(), time.monotonic()), self.daemon.tail())
        return sensor

    def test_a_fault_that_clears_costs_seconds(self):
        self.start()
        sensor = self.streaming()
        for fault in ("sensor pauses 0.7 s", "controller drops its clients"):
            with self.subTest(fault=fault):
                runs = self.service.get_diagnostics()["since_start"]["engine_runs"]
                if fault.startswith("sensor"):
                    sensor.pause(0.7)
                    cleared = time.monotonic() + 0.7
                    self.daemon.wait_for_output(r"^No frame from the sensor for 500 ms$")
                else:
                    self.controller.drop_clients()
                    cleared = time.monotonic()
                values = (runs + 11, 22, 33, 44, 55, 66)
                sensor.set_values(values)
                back = self.seconds_until_values(sensor.type.expected(values), cleared)
                self.assertIsNotNone(back, "%s: no fresh values\n%s" % (fault, self.daemon.tail()))
                print("\n%s: fresh values %.2f s after it cleared" % (fault, back))
                self.assertGreater(self.service.get_diagnostics()["since_start"]["engine_runs"], runs)

    def test_a_new_configuration_ends_the_pause(self):
        # Every pause as long as the longest, so only the new configuration can end it.
        self.start(["--pass-period-us", "30000000"])
        missing = unique_name("m")
        self.assertEqual(self.service.set_config(4, "127.0.0.1", missing), 1)
        self.assertTrue(wait_until(lambda: self.service.get_message().startswith("No matching serial port"), EVENT_TIMEOUT))
        time.sleep(0.5)  # well into the 30 s pause
        name = unique_name("n")
        sensor = start_sensor(self, 4, name)
        since = time.monotonic()
        self.assertEqual(self.service.set_config(4, "127.0.0.1", name), 1)
        back = self.seconds_until_values(sensor.expected(), since)
        self.assertIsNotNone(back, self.daemon.tail())
        print("\nnew configuration: values %.2f s after it" % back)

    def test_a_controller_that_stays_away_is_tried_twice_a_second_and_logged_once(self):
        self.start()
        self.controller.stop()  # every pass finds the sensor and fails to connect
        name = unique_name("f")
        start_sensor(self, 4, name)
        self.assertEqual(self.service.set_config(4, "127.0.0.1", name), 1)
        self.daemon.wait_for_output(r"^Connect fail$")
        began = time.monotonic()
        runs_before = self.service.get_diagnostics()["since_start"]["engine_runs"]
        time.sleep(4.0)
        runs = self.service.get_diagnostics()["since_start"]["engine_runs"] - runs_before
        print("\n%d passes in %.1f s against a controller that is gone" % (runs, time.monotonic() - began))
        # Half a second from start to start: eight in 4 s; doubling pauses would make three.
        self.assertGreaterEqual(runs, 5)
        self.assertLessEqual(runs, 9)
        # Once for the engine's connection and once for the feedback's, however many passes.
        output = self.daemon.output()
        self.assertEqual(output.count("Connect ProtocolParse\n"), 1, self.daemon.tail())
        self.assertEqual(output.count("Connect fail\n"), 2, self.daemon.tail())

    def test_feedback_dropped_again_and_again_is_retried_about_once_a_second(self):
        # The null type runs no engine: every connection is the feedback's. The controller
        # drops each after the handshake's three replies and 50 data packages (0.2 s).
        self.start(close_after=53)
        self.controller.set_outputs(FEEDBACK)
        self.assertEqual(self.service.set_config(-1, "127.0.0.1", unique_name("z")), 1)
        self.assertTrue(self.controller.wait_for_connections(1, EVENT_TIMEOUT))
        first = time.monotonic()
        count_before = self.controller.connections_accepted
        time.sleep(5.0)
        attempts = self.controller.connections_accepted - count_before
        print("\nfeedback dropped every 0.2 s: %d new connections in %.1f s" % (attempts, time.monotonic() - first))
        self.assertGreaterEqual(attempts, 2)
        self.assertLessEqual(attempts, 6)


if __name__ == "__main__":
    unittest.main()
