"""The controller's host given as a name. The daemon finds it in the hosts file or asks the name
server of resolv.conf (both files of the test's own, mounted over /etc/ in a mount namespace
that only the daemon runs in; the name server a UDP port on a loopback address), for the
engine's link and the feedback's alike. When the name server swallows every query, a lookup
ends at its deadline, however long resolv.conf would wait, with "Connect fail", and the
watchdog is fed all the while."""

import os
import shutil
import socket
import tempfile
import time
import unittest

from e2e_support import (EVENT_TIMEOUT, FEEDBACK, NotifySocket, free_port, start_controller, start_sensor,
                         unique_name, wait_until)
from halvorn.daemon import Daemon
from halvorn.manager import MountNamespace, can_make_namespaces
from name_server import NameServer

SERVER = "127.0.0.77"
WATCHDOG_S = 1.0
STALL_LIMIT_S = 1.0
LOOKUP_DEADLINE_S = 2.5  # longer than the stall limit: only signs of life during it feed the watchdog


def port_53_free():
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind((SERVER, 53))
        return True
    except OSError:
        return False


@unittest.skipUnless(can_make_namespaces() and port_53_free(),
                     "needs a mount namespace of its own and port 53 of %s (root)" % SERVER)
class NameLookup(unittest.TestCase):

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="halvorn-names-")
        self.addCleanup(shutil.rmtree, folder, True)
        resolv = os.path.join(folder, "resolv.conf")
        hosts = os.path.join(folder, "hosts")
        with open(resolv, "w") as conf:
            # As long as a site may make it: three search domains, 30 s a try, five rounds.
            conf.write("search plant.example site.example corp.example\nnameserver %s\n"
                       "options timeout:30 attempts:5\n" % SERVER)
        with open(hosts, "w") as table:
            table.write("127.0.0.1 localhost\n127.0.0.1 controller-by-hosts\n")
        self.namespace = MountNamespace()
        self.addCleanup(self.namespace.close)
        self.namespace.bind_file(resolv, "/etc/resolv.conf")
        self.namespace.bind_file(hosts, "/etc/hosts")
        self.controller = start_controller(self)

    def name_server(self, answers):
        server = NameServer(SERVER, answers=answers)
        self.addCleanup(server.close)
        return server

    def daemon(self, env=None):
        daemon = Daemon(["--config-poll-us", "20000",
                         "--pass-period-us", "200000", "--service-port", free_port(),
                         "--rtsi-port", self.controller.port, "--stall-limit-ms", int(STALL_LIMIT_S * 1000),
                         "--lookup-deadline-ms", int(LOOKUP_DEADLINE_S * 1000)], testing=True,
                        wrapper=self.namespace.prefix(), env=env)
        self.addCleanup(daemon.close)
        daemon.wait_for_port()
        return daemon

    def test_a_name_from_the_hosts_file_or_a_name_server_reaches_the_controller(self):
        server = self.name_server({"cell7.site.example": "127.0.0.1"})
        for host in ("controller-by-hosts", "cell7"):
            with self.subTest(host=host):
                sensor = start_sensor(self, 4, unique_name("n"), rate_hz=500)
                daemon = self.daemon()
                service = daemon.service()
                since = time.monotonic()
                self.assertEqual(service.set_config(4, host, sensor.port_name), 1)
                self.assertTrue(self.controller.wait_for(
                    lambda: [t for t, _, v in self.controller.input_values() if t >= since
                             and list(v) == sensor.expected()], EVENT_TIMEOUT), daemon.tail())
                self.assertTrue(wait_until(lambda: service.get_actual_TCP_force() ==
                                           ",".join("%f" % v for v in FEEDBACK["actual_TCP_force"])), daemon.tail())
                stop(daemon, sensor)
        # The hosts file's name was never asked; the other along the search list up to the
        # domain that has it, by the engine and by the feedback (each query from a port of its own).
        asked = server.queries()
        self.assertEqual({name for name, _, _ in asked}, {"cell7.plant.example", "cell7.site.example"})
        self.assertGreaterEqual(len([name for name, _, _ in asked if name == "cell7.site.example"]), 2)
        self.assertEqual({qtype for _, qtype, _ in asked}, {1})

    def test_name_servers_that_swallow_queries_cost_the_deadline_not_the_watchdog(self):
        server = self.name_server(None)
        for code, what in ((4, "the engine's link"), (99, "the feedback's link, with no sensor")):
            with self.subTest(what):
                sensor = start_sensor(self, 4, unique_name("s%d" % code), rate_hz=500)
                manager = NotifySocket(self)
                daemon = self.daemon(env=manager.environment(WATCHDOG_S))
                service = daemon.service()
                since = time.monotonic()
                self.assertEqual(service.set_config(code, "halvorn-controller", sensor.port_name), 1)
                failed = wait_until(lambda: service.get_message() == "Connect fail" and time.monotonic(),
                                    LOOKUP_DEADLINE_S + EVENT_TIMEOUT)
                self.assertTrue(failed, (service.get_message(), daemon.tail()))
                print("\n%s: \"Connect fail\" %.2f s after the configuration" % (what, failed - since))
                self.assertGreaterEqual(failed - since, LOOKUP_DEADLINE_S)
                self.assertLess(manager.longest_gap(since, time.monotonic()), WATCHDOG_S,
                                "keep-alives %s\n%s" % (manager.keep_alives(since), daemon.tail()))
                self.assertTrue(daemon.running())
                stop(daemon, sensor)
                manager.close()
        self.assertTrue(server.queries())


def stop(daemon, sensor):
    daemon.close()
    sensor.stop()


if __name__ == "__main__":
    unittest.main()
