"""Pieces shared by the end-to-end tests: the built daemon between the controller substitute
and the sensor substitute, configured over XML-RPC like a front end does."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("HALVORN_TOOLS") or
                os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from halvorn_testlib import Daemon, free_port  # noqa: E402
from rtsi_controller import ControllerSubstitute  # noqa: E402
from sensor_sim import CATALOGUE, SensorSubstitute, data_model  # noqa: E402

FEEDBACK = {"actual_TCP_force": [1.5, -2.0, 0.0, 0.25, 10.0, -0.125],
            "ft_raw_wrench": [100.0, 200.5, -300.25, 0.001, -0.002, 12345.678901]}

# Passes every fifth of a second instead of every 30 s.
FAST = ["--config-poll-us", "20000", "--pass-pause-us", "200000"]


def six_decimals(values):
    return ",".join("%f" % v for v in values)


def wait_until(predicate, timeout, step=0.02):
    """Polls predicate until it returns something true; returns its last result."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(step)


def message_of(daemon):
    if not hasattr(daemon, "_status_proxy"):
        daemon._status_proxy = daemon.service()
    return daemon._status_proxy.get_message()


def start_controller(test, port=0, **faults):
    controller = ControllerSubstitute(host="127.0.0.1", port=port, outputs=FEEDBACK, **faults).start()
    test.addCleanup(controller.stop)
    return controller


def start_sensor(test, code, name, **options):
    sensor = SensorSubstitute(code, link_path="/dev/" + name, **options).start()
    test.addCleanup(sensor.stop)
    return sensor


def start_daemon(test, args=(), testing=True):
    daemon = Daemon(list(args), testing=testing)
    test.addCleanup(daemon.close)
    daemon.wait_for_port()
    return daemon


def unique_name(tag):
    """A device name that no other link's name contains, nor is contained in."""
    return "ttyHALVORN%s%dx" % (tag, os.getpid())


class BetweenSubstitutes(unittest.TestCase):
    """The testing daemon, passing every fifth of a second, pointed at a controller substitute
    of the test's own; start() them, configure() like a front end."""

    def start(self, **faults):
        # The controller takes its port first, so the daemon's service port cannot be it.
        self.controller = start_controller(self, **faults)
        self.daemon = start_daemon(self, FAST + ["--service-port", free_port(),
                                                 "--rtsi-port", self.controller.port])
        self.service = self.daemon.service()

    def configure(self, code, name):
        self.assertEqual(self.service.set_config(code, "127.0.0.1", name), 1)
