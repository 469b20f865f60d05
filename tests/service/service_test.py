"""The configuration service of the running daemon, called with the standard xmlrpc.client."""

import errno
import os
import re
import signal
import socket
import subprocess
import time
import unittest
import xmlrpc.client

from halvorn.daemon import SERVICE_PORT, Daemon, daemon_binary, emulator_prefix, free_port, service

CONFIG_LINE = "xmlRpc call config : RTSIHost: "
FORCE_LINE = "xmlRpc call config TCP Force:  "


class ServiceTest(unittest.TestCase):
    def start(self, *args, testing=False):
        daemon = Daemon(args, testing=testing)
        self.addCleanup(daemon.close)
        return daemon

    def start_serving(self, *args, testing=False):
        daemon = self.start(*args, testing=testing)
        daemon.wait_for_port()
        daemon.wait_for_output(r"^Xmlrpc server is running\.\.\.\.\.\.$")
        return daemon

    def wait_for_message(self, proxy, expected, timeout):
        deadline = time.monotonic() + timeout
        while True:
            message = proxy.get_message()
            if message == expected or time.monotonic() >= deadline:
                return message
            time.sleep(0.02)

    def test_configure_and_query_on_the_service_port(self):
        daemon = self.start_serving()
        self.assertEqual(daemon.port, SERVICE_PORT)
        service = daemon.service()
        self.addCleanup(service("close"))

        self.assertEqual(service.get_message(), "")
        self.assertEqual(service.get_actual_TCP_force(), "")
        self.assertEqual(service.get_ft_raw_wrench(), "")
        with self.assertRaises(xmlrpc.client.Fault):
            service.get_message("now")

        # A controller that takes the connection but never answers, and a type code without a
        # sensor: the pass looks for no device, so the status message keeps what the main loop
        # wrote.
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(silent.close)
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind(("127.0.0.1", 30004))
        silent.listen(4)
        self.assertEqual(service.set_config(42, "127.0.0.1", "ttyUSB0"), 1)
        configured = time.monotonic()
        daemon.wait_for_output(r"^xmlRpc call config : RTSIHost: 127\.0\.0\.1type: 42 portName: ttyUSB0$")
        # The main loop looks for a configuration every half second.
        self.assertEqual(self.wait_for_message(service, "Configuration is complete", 2.0),
                         "Configuration is complete")
        self.assertLess(time.monotonic() - configured, 0.5 + 0.5)

        # No controller feedback has arrived: both vectors are still empty.
        self.assertEqual(service.get_actual_TCP_force(), "")
        self.assertEqual(service.get_ft_raw_wrench(), "")
        self.assertEqual(daemon.output().count(FORCE_LINE + "\n"), 4, daemon.tail())

        # Bound to every IPv4 address, so another loopback address reaches it as well.
        other = daemon.service(host="127.0.0.2")
        self.addCleanup(other("close"))
        self.assertEqual(other.get_message(), "Configuration is complete")
        self.assertTrue(daemon.running())

    def test_calls_in_latin_one_or_ascii_are_taken_as_their_characters(self):
        daemon = self.start_serving("--service-port", free_port(), testing=True)
        for encoding in ("iso-8859-1", "us-ascii"):
            with self.subTest(encoding=encoding):
                proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % daemon.port, encoding=encoding)
                self.addCleanup(proxy("close"))
                host = "h\u00f4te-\u00b0" if encoding == "iso-8859-1" else "plain-host"
                self.assertEqual(proxy.set_config(-1, host, "ttyX"), 1)
                self.assertEqual(proxy.get_diagnostics()["configuration"]["controller_host"], host)

    def test_wrong_parameters_are_faults_and_change_nothing(self):
        daemon = self.start_serving("--service-port", free_port(), "--config-poll-us", 10000,
                                    testing=True)
        service = daemon.service()
        self.addCleanup(service("close"))
        wrong = [
            ("5", "127.0.0.1", "ttyUSB0"),            # type code as a string
            (5.0, "127.0.0.1", "ttyUSB0"),            # as a double
            (True, "127.0.0.1", "ttyUSB0"),           # as a boolean
            (5, 7, "ttyUSB0"),                        # host not a string
            (5, "127.0.0.1", ["ttyUSB0"]),            # port name not a string
            (5, "127.0.0.1"),                         # too few
            (),                                       # none
            (5, "127.0.0.1", "ttyUSB0", "ttyUSB1"),   # too many
        ]
        for args in wrong:
            with self.subTest(args=args), self.assertRaises(xmlrpc.client.Fault):
                service.set_config(*args)
        for method in (service.get_message, service.get_actual_TCP_force, service.get_ft_raw_wrench):
            with self.subTest(method=method), self.assertRaises(xmlrpc.client.Fault):
                method(1)

        # Twenty configuration polls later: still unconfigured, nothing printed for set_config.
        time.sleep(0.2)
        self.assertEqual(service.get_message(), "")
        self.assertNotIn(CONFIG_LINE, daemon.output())

        # The faults did not hurt the service: a right call still configures it.
        self.assertEqual(service.set_config(-3, "", ""), 1)
        daemon.wait_for_output(r"^xmlRpc call config : RTSIHost: type: -3 portName: $")
        # Configured now: the first pass has written its status message.
        deadline = time.monotonic() + 2.0
        while service.get_message() == "" and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertNotEqual(service.get_message(), "")

    def test_started_with_standard_descriptors_closed_it_holds_them_on_dev_null(self):
        port = free_port()
        daemon = subprocess.Popen([*emulator_prefix(), daemon_binary(testing=True), "--service-port", str(port)],
                                  preexec_fn=lambda: [os.close(fd) for fd in (0, 1, 2)])
        self.addCleanup(lambda: daemon.poll() is None and (daemon.kill(), daemon.wait()))
        deadline = time.monotonic() + 5.0
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the service did not come up")
                self.assertIsNone(daemon.poll())
                time.sleep(0.02)
        proxy = service(port)
        self.addCleanup(proxy("close"))
        self.assertEqual(proxy.set_config(42, "127.0.0.1", "ttyNONE"), 1)  # prints a line
        self.assertEqual(proxy.get_message(), "")
        if not emulator_prefix():  # an emulator opens files of its own first
            for fd in (0, 1, 2):
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (daemon.pid, fd)), "/dev/null")
        daemon.terminate()
        self.assertEqual(daemon.wait(5.0), -signal.SIGTERM)

    def test_second_daemon_cannot_bind_the_service_port(self):
        first = self.start_serving()
        second = self.start()
        self.assertEqual(second.wait(5.0), 255, second.tail())
        self.assertRegex(second.output(), r"(?m)^Can not bind to port 4664$")
        self.assertNotIn("Xmlrpc server is running", second.output())

        service = first.service()
        self.addCleanup(service("close"))
        self.assertEqual(service.get_message(), "")
        self.assertTrue(first.running())

    def test_restart_binds_at_once_despite_lingering_connections(self):
        port = free_port()
        first = self.start_serving("--service-port", port, testing=True)
        service = first.service()
        self.assertEqual(service.get_message(), "")  # leaves an accepted connection open
        first.stop()
        service("close")()

        # The connection the first daemon closed still lingers on the port: a plain bind
        # without SO_REUSEADDR fails now.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            with self.assertRaises(OSError) as failure:
                probe.bind(("0.0.0.0", port))
            self.assertEqual(failure.exception.errno, errno.EADDRINUSE)

        second = self.start_serving("--service-port", port, testing=True)
        again = second.service()
        self.addCleanup(again("close"))
        self.assertEqual(again.get_message(), "")
        self.assertNotIn("Can not bind", second.output())


if __name__ == "__main__":
    unittest.main()
