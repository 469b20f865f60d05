"""A front end's new configuration is what streams, within about a second of set_config's answer,
while the sensor streams healthily; the same configuration again leaves the stream alone; and
the status keeps why a run failed while the daemon retries. The testing daemon between the
substitutes."""

import time
import unittest

from e2e_support import (CATALOGUE, EVENT_TIMEOUT, FEEDBACK, BetweenSubstitutes, ControllerSubstitute, message_of,
                         start_sensor, unique_name, wait_until)


class NewConfiguration(BetweenSubstitutes):

    def setUp(self):
        self.start()

    def runs(self):
        return self.service.get_diagnostics()["since_start"]["engine_runs"]

    def values_at(self, controller, expected, since):
        """Seconds from `since` until `controller` receives `expected`, or None."""
        got = controller.wait_for(
            lambda: [t for t, _, v in controller.input_values() if t >= since and list(v) == expected], EVENT_TIMEOUT)
        return got[0] - since if got else None

    def test_a_corrected_type_a_new_port_and_a_new_host_stream_at_once(self):
        # A 16-bit sensor whose forces the type 7 decoder divides by 10 instead of 100.
        raw = (1000, 2000, 3000, 400, 500, 600)
        first = start_sensor(self, 1, unique_name("a"), values=raw)
        self.configure(7, first.port_name)
        wrong = list(CATALOGUE[7].expected(raw))
        self.assertIsNotNone(self.values_at(self.controller, wrong, 0), self.daemon.tail())

        since = time.monotonic()
        self.configure(1, first.port_name)
        took = self.values_at(self.controller, list(first.expected()), since)
        self.assertIsNotNone(took, "the corrected type never streamed\n" + self.daemon.tail())
        print("\ncorrected type: its values %.2f s after set_config" % took)

        second = start_sensor(self, 1, unique_name("b"), values=(7, 8, 9, 10, 11, 12))
        since = time.monotonic()
        self.configure(1, second.port_name)
        took = self.values_at(self.controller, list(second.expected()), since)
        self.assertIsNotNone(took, "the new port never streamed\n" + self.daemon.tail())
        self.assertTrue(second.received().startswith(second.type.start_command))
        print("new port: its start command and values %.2f s after set_config" % took)

        # Another controller at another address on the same port.
        other = ControllerSubstitute(host="127.0.0.2", port=int(self.controller.port), outputs=FEEDBACK).start()
        self.addCleanup(other.stop)
        since = time.monotonic()
        self.assertEqual(self.rig.configure(1, second.port_name, host="127.0.0.2"), 1)
        took = self.values_at(other, list(second.expected()), since)
        self.assertIsNotNone(took, "the new host never got values\n" + self.daemon.tail())
        print("new host: values there %.2f s after set_config" % took)
        # The old controller gets nothing once the new run streams.
        time.sleep(0.3)
        later = time.monotonic()
        time.sleep(0.5)
        self.assertEqual([t for t, _, _ in self.controller.input_values() if t >= later], [])

    def test_the_same_configuration_again_leaves_the_stream_alone(self):
        sensor = start_sensor(self, 4, unique_name("s"))
        self.configure(4, sensor.port_name)
        self.assertIsNotNone(self.values_at(self.controller, list(sensor.expected()), 0), self.daemon.tail())
        runs = self.runs()
        for _ in range(5):
            self.configure(4, sensor.port_name)
        before = len(self.controller.input_values())
        self.assertTrue(self.controller.wait_for(lambda: len(self.controller.input_values()) > before + 100,
                                                 EVENT_TIMEOUT))
        self.assertEqual(self.runs(), runs, "a repeated configuration restarted the run")
        self.assertNotIn("Configuration changed", self.daemon.output())

    def test_the_status_keeps_the_reason_while_the_daemon_retries(self):
        # A 16-bit sensor configured as the 28-byte float type: bytes, never a frame.
        sensor = start_sensor(self, 1, unique_name("w"))
        self.configure(0, sensor.port_name)
        reason = "Bytes from the sensor but no KunWeiProtocol frame: check the sensor type and line speed"
        self.assertTrue(wait_until(lambda: message_of(self.daemon) == reason, EVENT_TIMEOUT), self.daemon.tail())
        # The passes that follow retry (each sends the start command again) and the status
        # still says why, never "Configuration is complete" while nothing streams.
        command = CATALOGUE[0].start_command
        commands = sensor.received().count(command)
        seen = set()
        deadline = time.monotonic() + EVENT_TIMEOUT
        while time.monotonic() < deadline and sensor.received().count(command) < commands + 2:
            seen.add(message_of(self.daemon))
            time.sleep(0.05)
        self.assertGreaterEqual(sensor.received().count(command), commands + 2, self.daemon.tail())
        self.assertEqual(seen, {reason})


if __name__ == "__main__":
    unittest.main()
