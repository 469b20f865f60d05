"""The released daemon needs nothing of the computer it runs on but the kernel: linked
statically, it names no interpreter and no library, and in an empty root (a directory with only
the daemon, /dev, /proc and /etc/hosts; under qemu-user for another architecture) it starts,
answers get_message and streams from a sensor substitute to a controller substitute beside the
root, finding the controller by a name in the root's /etc/hosts or by asking a name server (the
root's /etc/resolv.conf then names it). Runs the static daemon of a build that links one; CTest
runs it in a network namespace of its own, since the daemon proper has its ports fixed."""

import os
import shutil
import subprocess
import tempfile
import unittest

from e2e_support import EVENT_TIMEOUT, start_controller, start_sensor, unique_name
from halvorn import emptyroot
from halvorn.daemon import Daemon, daemon_binary, emulator_prefix
from halvorn.nameserver import NameServer

# The controller by a name that only the root's /etc/hosts knows, or only its name server.
HOSTS_NAME = "controller.halvorn.test"
DNS_NAME = "controller.dns.halvorn.test"


def readelf(option, binary):
    return subprocess.run(["readelf", option, "-W", binary], capture_output=True, text=True, check=True).stdout


@unittest.skipUnless(os.environ.get("HALVORND_STATIC"), "this build links no static daemon (a sanitized one)")
class EmptyRoot(unittest.TestCase):

    def test_the_daemon_names_no_interpreter_and_no_library(self):
        # The emulator too: it runs in the empty root as well (halvorn.emptyroot).
        for program in [daemon_binary(), *emulator_prefix()[:1]]:
            with self.subTest(program=program):
                described = subprocess.run(["file", "-b", program], capture_output=True, text=True, check=True).stdout
                self.assertRegex(described, r"static(ally|-pie) linked")
                self.assertNotIn("interpreter", described)
                self.assertNotIn("INTERP", readelf("--program-headers", program))
                self.assertNotIn("(NEEDED)", readelf("--dynamic", program))

    def test_names_are_looked_up_by_the_daemons_own_code(self):
        # The C library's lookup would load name-service modules of whatever C library the
        # controller has (nsswitch.conf): none of it is linked in.
        symbols = readelf("--syms", daemon_binary())
        for name in ("getaddrinfo", "gethostbyname", "__nss_module_load", "__nss_lookup"):
            with self.subTest(symbol=name):
                self.assertNotRegex(symbols, r"\b%s\b" % name)

    def test_it_starts_answers_and_streams_in_an_empty_root(self):
        self.stream_in_empty_root(hosts={HOSTS_NAME: "127.0.0.1"}, controller_host=HOSTS_NAME)

    def test_it_finds_the_controller_by_a_name_only_the_name_server_knows(self):
        with NameServer({DNS_NAME: "127.0.0.1"}) as server:
            self.stream_in_empty_root(hosts={}, controller_host=DNS_NAME, nameserver="127.0.0.1")
            self.assertIn((DNS_NAME, 1), server.queries())

    def stream_in_empty_root(self, hosts, controller_host, nameserver=None):
        folder = tempfile.mkdtemp(prefix="halvorn-root-")
        self.addCleanup(shutil.rmtree, folder, True)
        root = emptyroot.make_root(folder, daemon_binary(), hosts, nameserver)
        self.assertEqual(sorted(os.listdir(root)), ["dev", "etc", "halvornd", "proc"])

        controller = start_controller(self, port=30004)
        sensor = start_sensor(self, 0, unique_name("r"), rate_hz=500)
        daemon = Daemon(root=root)
        self.addCleanup(daemon.close)
        daemon.wait_for_port(timeout=EVENT_TIMEOUT)
        service = daemon.service()
        self.assertEqual(service.get_message(), "")
        self.assertEqual(service.set_config(0, controller_host, sensor.port_name), 1)

        expected = list(sensor.expected())
        self.assertTrue(controller.wait_for(
            lambda: sum(list(v) == expected for _, _, v in controller.input_values()) >= 50, EVENT_TIMEOUT),
            "the sensor's values never reached the controller\n" + daemon.tail())
        self.assertEqual(service.get_message(), "Configuration is complete")
        daemon.wait_for_output(r"^serial port found : /dev/%s$" % sensor.port_name)


if __name__ == "__main__":
    unittest.main()
