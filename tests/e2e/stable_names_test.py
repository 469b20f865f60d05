"""A port configured by its stable name, serial/by-id/... or serial/by-path/... under /dev/, as
udev links every USB serial adapter: the pass follows the link to the listed device it points
to, and to the new one when the adapter comes back under another number. No other link is
followed. The links here are the test's own, to the sensor substitute's pseudo-terminals."""

import os
import time
import unittest

from e2e_support import (EVENT_TIMEOUT, FAST, free_port, message_of, start_controller, start_daemon, start_sensor,
                         unique_name, wait_until)

CODE = 4


class SerialLinks:
    """Links under /dev/serial/<kind>/ made by the test; the folders too, where it made them."""

    def __init__(self, test):
        self._made_folders = []
        self._links = []
        for folder in ("/dev/serial", "/dev/serial/by-id", "/dev/serial/by-path"):
            if not os.path.isdir(folder):
                os.mkdir(folder)
                self._made_folders.append(folder)
        test.addCleanup(self.remove)

    def link(self, name, target):
        """/dev/serial/<name> pointing at target (relative, as udev writes them), replacing it."""
        path = "/dev/serial/" + name
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(target, path)
        if path not in self._links:
            self._links.append(path)
        return "serial/" + name

    def remove(self):
        for path in self._links:
            if os.path.lexists(path):
                os.unlink(path)
        for folder in reversed(self._made_folders):
            try:
                os.rmdir(folder)
            except OSError:
                pass  # another run's links are in it


class StableNames(unittest.TestCase):

    def setUp(self):
        self.controller = start_controller(self)
        self.daemon = start_daemon(self, FAST + ["--service-port", free_port(), "--rtsi-port", self.controller.port])
        self.service = self.daemon.service()
        self.links = SerialLinks(self)

    def values_arrive(self, sensor, since):
        expected = list(sensor.expected())
        return self.controller.wait_for(
            lambda: [t for t, _, v in self.controller.input_values() if t >= since and list(v) == expected], 10.0)

    def test_a_stable_name_follows_the_adapter_to_its_new_number(self):
        for kind in ("by-id", "by-path"):
            with self.subTest(kind=kind):
                first = start_sensor(self, CODE, unique_name("u" + kind[3]), rate_hz=500)
                name = self.links.link("%s/usb-HALVORN_test_%d-if00-port0" % (kind, os.getpid()),
                                       "../../" + first.port_name)
                self.assertEqual(self.service.set_config(CODE, "127.0.0.1", name), 1)
                self.assertTrue(self.values_arrive(first, time.monotonic()), self.daemon.tail())
                self.daemon.wait_for_output(r"^serial port found : /dev/%s for /dev/%s$" % (first.port_name, name))

                # Unplugged; back under another number, the stable name moved along by udev.
                first.set_values((31, 32, 33, 34, 35, 36))
                first.stop()
                os.unlink("/dev/" + name)
                second = start_sensor(self, CODE, unique_name("v" + kind[3]), rate_hz=500)
                second.set_values((41, 42, 43, 44, 45, 46))
                replugged = time.monotonic()
                self.links.link(name[len("serial/"):], "../../" + second.port_name)
                arrived = self.values_arrive(second, replugged)
                self.assertTrue(arrived, self.daemon.tail())
                print("\n%s: values %.2f s after the link came back" % (kind, arrived[0] - replugged))
                self.daemon.wait_for_output(r"^serial port found : /dev/%s for /dev/%s$" % (second.port_name, name))
                self.assertEqual(self.service.get_diagnostics()["configuration"]["port_path"], "/dev/" + name)
                second.stop()

    def test_no_other_link_is_followed(self):
        sensor = start_sensor(self, CODE, unique_name("n"), rate_hz=500)
        alias = "halvorn-alias-%d" % os.getpid()  # a link outside /dev/serial/
        os.symlink(sensor.port_name, "/dev/" + alias)
        self.addCleanup(os.unlink, "/dev/" + alias)
        cases = [
            ("to a device that is not listed", self.links.link("by-id/halvorn-null-%d" % os.getpid(), "../../null")),
            ("to a file outside /dev", self.links.link("by-id/halvorn-etc-%d" % os.getpid(), "/etc/hostname")),
            ("to a missing device", self.links.link("by-id/halvorn-gone-%d" % os.getpid(), "../../ttyHALVORNgone")),
            ("under serial/ by way of ..", "serial/../" + alias),
            ("outside serial/", alias),
        ]
        for what, name in cases:
            with self.subTest(what):
                self.assertEqual(self.service.set_config(CODE, "127.0.0.1", name), 1)
                self.assertTrue(wait_until(lambda: message_of(self.daemon) == "No matching serial port found : /dev/"
                                           + name, EVENT_TIMEOUT), self.daemon.tail())
        self.assertEqual(sensor.received(), b"", "the engine wrote into the sensor")
        self.assertNotIn("serial port found : /dev/" + sensor.port_name, self.daemon.output())


if __name__ == "__main__":
    unittest.main()
