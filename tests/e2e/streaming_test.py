"""The daemon's whole job, as deployed: the built halvornd between a substitute controller
on 127.0.0.1:30004 and a substitute sensor on a pseudo-terminal under /dev/, configured with
xmlrpc.client."""

import unittest

from e2e_support import (EVENT_TIMEOUT, CATALOGUE, FEEDBACK, six_decimals, start_controller,
                         start_daemon, start_sensor, unique_name, wait_until)

# Second value set per kind of sensor, switched to while streaming.
SECOND = {"count16": (-31000, 12345, 7, -8, 32000, -32768),
          "packed12": (2047, -2048, 1, -1, 1000, -1000),
          "float": (-123.5, 0.001, 98765.25, -1e-3, 3.25, -7.0)}


def second_values(sensor_type):
    kind = sensor_type.kind if sensor_type.kind in SECOND else "float"
    return sensor_type.check_raw(SECOND[kind])


class Streaming(unittest.TestCase):

    def test_every_sensor_type_reaches_the_controller_exactly(self):
        for code, sensor_type in CATALOGUE.items():
            with self.subTest(type=sensor_type.name):
                self.stream_one_type(code)
                self.doCleanups()

    def stream_one_type(self, code):
        sensor_type = CATALOGUE[code]
        controller = start_controller(self, port=30004)
        sensor = start_sensor(self, code, unique_name("s"), rate_hz=500)
        daemon = start_daemon(self, testing=False)
        first = sensor.expected()
        second_raw = second_values(sensor_type)
        second = sensor_type.expected(second_raw)

        self.assertEqual(daemon.service().set_config(code, "127.0.0.1", sensor.port_name), 1)

        # The start command, exactly, once.
        self.assertTrue(sensor.wait_for_received(len(sensor_type.start_command), EVENT_TIMEOUT), daemon.tail())
        self.assertEqual(sensor.received(), sensor_type.start_command)

        arrived = lambda values: [v for _, _, v in controller.input_values()
                                  if list(v) == list(values)]
        self.assertTrue(controller.wait_for(lambda: len(arrived(first)) >= 50, EVENT_TIMEOUT),
                        "first values never arrived; last: %s\n%s"
                        % (controller.input_values()[-1:], daemon.tail()))
        sensor.set_values(second_raw)
        self.assertTrue(controller.wait_for(lambda: len(arrived(second)) >= 250, EVENT_TIMEOUT),
                        "second values never arrived\n" + daemon.tail())

        # Every package holds zeros (before the first frame), the first or the second values,
        # in that order: nothing else, nothing torn.
        sequence = [list(v) for _, _, v in controller.input_values()]
        stages = [[0.0] * 6, list(first), list(second)]
        stage = 0
        for values in sequence:
            while stage < len(stages) and values != stages[stage]:
                stage += 1
            self.assertLess(stage, len(stages), "unexpected values %s" % values)

        # The sender runs: a loose floor on the package rate over the last 250 packages.
        times = [t for t, _, v in controller.input_values() if list(v) == list(second)][-250:]
        self.assertGreater(len(times) / (times[-1] - times[0]), 100.0)

        # Feedback read back through the service, six decimals.
        service = daemon.service()
        self.assertTrue(wait_until(lambda: service.get_actual_TCP_force()
                                   == six_decimals(FEEDBACK["actual_TCP_force"]), 5.0))
        self.assertEqual(service.get_ft_raw_wrench(), six_decimals(FEEDBACK["ft_raw_wrench"]))
        self.assertEqual(service.get_message(), "Configuration is complete")
        daemon.wait_for_output(r"^serial port found : /dev/%s$" % sensor.port_name)

    def test_null_protocol_keeps_feedback_running_without_a_device(self):
        controller = start_controller(self, port=30004)
        daemon = start_daemon(self, testing=False)
        name = unique_name("n")
        self.assertEqual(daemon.service().set_config(42, "127.0.0.1", name), 1)
        service = daemon.service()
        self.assertTrue(wait_until(lambda: service.get_actual_TCP_force()
                                   == six_decimals(FEEDBACK["actual_TCP_force"]), 5.0), daemon.tail())
        controller.set_outputs({"ft_raw_wrench": [6, 5, 4, 3, 2, 1]})
        self.assertTrue(wait_until(lambda: service.get_ft_raw_wrench() == six_decimals([6, 5, 4, 3, 2, 1]),
                                   EVENT_TIMEOUT))
        # No sensor: no pass lists or opens devices, and the one subscription keeps running.
        self.assertNotIn("serial port found", daemon.output())
        self.assertNotIn("No matching serial port", service.get_message())
        self.assertEqual(len([s for s in controller.subscriptions() if s.kind == "output"]), 1)


if __name__ == "__main__":
    unittest.main()
