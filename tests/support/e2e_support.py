"""Pieces shared by the process tests: the built daemon between the controller substitute and
the sensor substitute (halvorn.rig), configured over XML-RPC like a front end does, with every
part stopped by the test's clean-up."""

import os
import unittest

from halvorn import manager, waiting
from halvorn.controller.substitute import ControllerSubstitute
from halvorn.daemon import Daemon, free_port
from halvorn.rig import Rig
from halvorn.sensor.catalogue import CATALOGUE, data_model
from halvorn.sensor.substitute import SensorSubstitute

__all__ = ["CATALOGUE", "FAST", "FEEDBACK", "BetweenSubstitutes", "ControllerSubstitute", "Daemon",
           "NotifySocket", "SensorSubstitute", "data_model", "free_port", "message_of", "six_decimals",
           "start_controller", "start_daemon", "start_sensor", "threads", "unique_name", "wait_until"]

FEEDBACK = {"actual_TCP_force": [1.5, -2.0, 0.0, 0.25, 10.0, -0.125],
            "ft_raw_wrench": [100.0, 200.5, -300.25, 0.001, -0.002, 12345.678901]}

# Passes every fifth of a second instead of every 30 s.
FAST = ["--config-poll-us", "20000", "--pass-period-us", "200000"]

# The bound of a wait for something the daemon does within a pass or two. The claims are about
# what happens, not how soon: a saturated machine (or an emulated one) may take many times the
# usual, so the bound is generous and a passing test returns as soon as the event is seen.
EVENT_TIMEOUT = 20.0


def six_decimals(values):
    return ",".join("%f" % v for v in values)


def wait_until(predicate, timeout=EVENT_TIMEOUT, step=0.02):
    """Polls predicate until it returns something true; returns its last result."""
    return waiting.wait_until(predicate, timeout, step)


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
    daemon.wait_for_port(timeout=EVENT_TIMEOUT)
    return daemon


def threads(pid):
    """(name, policy, real-time priority) of each thread of process pid, from /proc: the policy
    0 for normal scheduling (SCHED_OTHER), 1 for SCHED_FIFO."""
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except FileNotFoundError:
            continue  # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if int(tid) != pid and name == "halvornd":
            # The daemon names every thread it starts; one that kept the process's name is a
            # sanitizer's or an emulator's own.
            name = "halvornd:%s" % tid
        fields = stat[stat.rindex(")") + 2:].split()  # from field 3, the state
        found.append((name, int(fields[38]), int(fields[37])))  # fields 41 and 40
    return sorted(found)


def unique_name(tag):
    """A device name that no other link's name contains, nor is contained in."""
    return "ttyHALVORN%s%dx" % (tag, os.getpid())


class BetweenSubstitutes(unittest.TestCase):
    """The testing daemon, passing every fifth of a second, pointed at a controller substitute
    of the test's own; start() them, configure() like a front end."""

    def start(self, args=(), **faults):
        self.rig = Rig(testing=True, args=FAST + list(args), outputs=FEEDBACK)
        self.addCleanup(self.rig.stop)
        self.controller = self.rig.start_controller(**faults)
        self.daemon = self.rig.start_daemon(timeout=EVENT_TIMEOUT)
        self.service = self.rig.service

    def configure(self, code, name):
        self.assertEqual(self.rig.configure(code, name), 1)


class NotifySocket(manager.NotifySocket):
    """The service manager's end (halvorn.manager), closed by the test's clean-up."""

    def __init__(self, test):
        super().__init__()
        test.addCleanup(self.close)
