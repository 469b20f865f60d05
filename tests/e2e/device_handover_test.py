"""Which serial device the engine opens: the configured one as the pass read it, whatever a later
set_config stores meanwhile (that one runs next, within a second), and none for an empty port
name."""

import time
import unittest

from e2e_support import (EVENT_TIMEOUT, CATALOGUE, FAST, free_port, message_of, start_controller, start_daemon,
                         start_sensor, unique_name, wait_until)

CODE = 4  # any sensor type with a start command


class DeviceHandover(unittest.TestCase):

    def test_second_set_config_during_the_version_check_runs_next_without_redirecting_the_engine(self):
        # The controller holds its version reply back: the engine is still connecting when the
        # second configuration lands.
        controller = start_controller(self, delay_version=1.0)
        first = start_sensor(self, CODE, unique_name("a"))
        second = start_sensor(self, CODE, unique_name("b"), values=(7, 8, 9, 10, 11, 12))
        daemon = start_daemon(self, FAST + ["--service-port", free_port(),
                                            "--rtsi-port", controller.port])
        service = daemon.service()

        self.assertEqual(service.set_config(CODE, "127.0.0.1", first.port_name), 1)
        daemon.wait_for_output(r"^serial port found : /dev/%s$" % first.port_name)
        daemon.wait_for_output(r"^Connect ProtocolParse$")
        self.assertEqual(service.set_config(CODE, "127.0.0.1", second.port_name), 1)

        # The engine being set up opens the device it was built for, and ends at its first
        # beat; the next pass runs the second configuration.
        start_command = CATALOGUE[CODE].start_command
        self.assertTrue(first.wait_for_received(len(start_command), EVENT_TIMEOUT), daemon.tail())
        self.assertEqual(first.received(), start_command)
        self.assertTrue(second.wait_for_received(len(start_command), EVENT_TIMEOUT), daemon.tail())
        self.assertEqual(second.received()[:len(start_command)], start_command)
        expected = list(second.expected())
        self.assertTrue(controller.wait_for(lambda: any(list(v) == expected for _, _, v in controller.input_values()),
                                            EVENT_TIMEOUT), daemon.tail())
        self.assertEqual(first.received(), start_command, "the second configuration's engine wrote into the first device")

    def test_an_empty_port_name_opens_no_serial_device(self):
        controller = start_controller(self)
        sensor = start_sensor(self, CODE, unique_name("e"))
        daemon = start_daemon(self, FAST + ["--service-port", free_port(),
                                            "--rtsi-port", controller.port])

        # "/dev/" is in every listed path; the engine opens "/dev/" itself, a directory.
        self.assertEqual(daemon.service().set_config(CODE, "127.0.0.1", ""), 1)
        self.assertEqual(wait_until(lambda: message_of(daemon) == "Error opening : /dev/ Is a directory",
                                    EVENT_TIMEOUT), True, daemon.tail())
        time.sleep(0.3)  # a pass or more later
        self.assertEqual(sensor.received(), b"")


if __name__ == "__main__":
    unittest.main()
