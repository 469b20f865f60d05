"""Which serial device the engine opens: the listed device that the pass matched, whatever a
later set_config stores, and none for an empty port name."""

import time
import unittest

from e2e_support import (EVENT_TIMEOUT, CATALOGUE, FAST, free_port, message_of, start_controller, start_daemon,
                         start_sensor, unique_name, wait_until)

CODE = 4  # any sensor type with a start command


class DeviceHandover(unittest.TestCase):

    def test_second_set_config_during_the_version_check_does_not_redirect_the_engine(self):
        # The controller holds its version reply back: the engine is still connecting when the
        # second configuration lands.
        controller = start_controller(self, delay_version=1.0)
        first = start_sensor(self, CODE, unique_name("a"))
        second = start_sensor(self, CODE, unique_name("b"))
        daemon = start_daemon(self, FAST + ["--service-port", free_port(),
                                            "--rtsi-port", controller.port])
        service = daemon.service()

        self.assertEqual(service.set_config(CODE, "127.0.0.1", first.port_name), 1)
        daemon.wait_for_output(r"^serial port found : /dev/%s$" % first.port_name)
        daemon.wait_for_output(r"^Connect ProtocolParse$")
        self.assertEqual(service.set_config(CODE, "127.0.0.1", second.port_name), 1)

        start_command = CATALOGUE[CODE].start_command
        self.assertTrue(first.wait_for_received(len(start_command), EVENT_TIMEOUT), daemon.tail())
        self.assertEqual(first.received(), start_command)
        self.assertGreaterEqual(len(controller.wait_for_inputs(50, EVENT_TIMEOUT)), 50, daemon.tail())
        self.assertEqual(second.received(), b"", "the engine wrote into the second device")

    def test_an_empty_port_name_matches_no_device(self):
        controller = start_controller(self)
        sensor = start_sensor(self, CODE, unique_name("e"))
        daemon = start_daemon(self, FAST + ["--service-port", free_port(),
                                            "--rtsi-port", controller.port])

        self.assertEqual(daemon.service().set_config(CODE, "127.0.0.1", ""), 1)
        self.assertEqual(wait_until(lambda: message_of(daemon) == "No matching serial port found : /dev/",
                                    EVENT_TIMEOUT), True, daemon.tail())
        time.sleep(0.3)  # a pass or more later
        self.assertNotIn("serial port found : /dev/", daemon.output().replace("No matching ", ""))
        self.assertEqual(sensor.received(), b"")


if __name__ == "__main__":
    unittest.main()
