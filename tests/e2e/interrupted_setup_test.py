"""A controller that closes the connection in the middle of the daemon's set-up, as the fault
soak provokes it at random moments: the daemon must notice and connect anew on a later pass,
not read the sensor for nobody. Passes every fifth of a second."""

import unittest

from e2e_support import EVENT_TIMEOUT, FAST, free_port, message_of, start_controller, start_daemon, start_sensor, unique_name, wait_until


class InterruptedSetUp(unittest.TestCase):

    def test_engine_connection_closed_after_the_version_check_is_made_again(self):
        # Every connection is closed right after the version reply, before the subscription
        # is answered.
        controller = start_controller(self, close_after=1)
        daemon = start_daemon(self, FAST + ["--service-port", free_port(), "--rtsi-port", controller.port])
        name = unique_name("i")
        sensor = start_sensor(self, 1, name)
        self.assertEqual(daemon.service().set_config(1, "127.0.0.1", name), 1)

        daemon.wait_for_output(r"^Controller connection lost$")
        self.assertTrue(wait_until(lambda: message_of(daemon) == "Controller connection lost", EVENT_TIMEOUT), daemon.tail())
        self.assertNotRegex(daemon.output(), r"(?m)^write length: ", "the engine went on to the sensor")
        engines = controller.connections_accepted

        controller.set_faults(close_after=None)
        expected = list(sensor.expected())
        self.assertTrue(controller.wait_for(
            lambda: any(list(v) == expected for _, _, v in controller.input_values()), EVENT_TIMEOUT), daemon.tail())
        self.assertGreater(controller.connections_accepted, engines)


if __name__ == "__main__":
    unittest.main()
