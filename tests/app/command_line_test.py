"""The daemon's command line as an operator and a service manager use it: --help and --version
print and exit, wrong arguments get a usage line and status 2, --quiet leaves out only the
sender's value lines and the read calls' lines while everything still reaches the controller,
and --log-priorities (or a journal as standard output) gives one line per record with its
syslog priority."""

import re
import subprocess
import time
import unittest


from e2e_support import (FAST, start_controller, start_daemon, start_sensor,
                         unique_name)
from halvorn.daemon import daemon_binary, emulator_prefix, free_port

USAGE = ("usage: halvornd [--quiet] [--log-priorities] [--state-dir DIR] [--realtime-priority N|off] "
         "[--allow-host NAME]... [--help] [--version]\n")
VALUE_LINE = re.compile(r"^index: \d : ", re.MULTILINE)


def run(*args):
    return subprocess.run([*emulator_prefix(), daemon_binary(), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)


class Arguments(unittest.TestCase):

    def test_help_and_version_print_on_standard_output_and_exit_0(self):
        for args, expected in ((["--help"], "^" + re.escape(USAGE) + r"\n(.+\n)+"),
                               (["-h"], "^" + re.escape(USAGE)),
                               (["--version"], r"^halvornd \d+\.\d+\.\d+\n\Z"),
                               (["--quiet", "--version"], r"^halvornd \d+\.\d+\.\d+\n\Z")):
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertRegex(done.stdout, expected)

    def test_wrong_arguments_get_a_usage_line_and_exit_2_without_starting(self):
        for args, reason in ((["--bogus"], "unknown option '--bogus'"),
                             (["--quiet", "ttyUSB0"], "unexpected argument 'ttyUSB0'"),
                             (["--service-port", "5000"], "unknown option '--service-port'"),
                             (["--realtime-priority", "100"],
                              "option '--realtime-priority' needs a priority from 1 to 99, or off")):
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr, "halvornd: %s\n%s" % (reason, USAGE))


class Quiet(unittest.TestCase):

    def stream(self, args, testing, rtsi_port):
        """Runs the daemon with args between the substitutes until 250 packages reached the
        controller; returns its output."""
        controller = start_controller(self, port=rtsi_port)
        sensor = start_sensor(self, 0, unique_name("q"), rate_hz=500)
        daemon = start_daemon(self, args, testing=testing)
        self.assertEqual(daemon.service().set_config(0, "127.0.0.1", sensor.port_name), 1)
        self.assertTrue(controller.wait_for(
            lambda: sum(list(v) == list(sensor.expected())
                        for _, _, v in controller.input_values()) >= 250, 10.0), daemon.tail())
        daemon.wait_for_output(r"^serial port found : /dev/%s$" % sensor.port_name)
        return daemon.output()

    def test_quiet_leaves_out_the_value_lines_and_nothing_else(self):
        loud = self.stream([], testing=False, rtsi_port=30004)
        self.doCleanups()
        quiet = self.stream(["--quiet"], testing=False, rtsi_port=30004)
        self.doCleanups()
        self.assertGreaterEqual(len(VALUE_LINE.findall(loud)), 6 * 250)
        self.assertIsNone(VALUE_LINE.search(quiet), quiet[:2000])
        # Every other line of the run stays: the same distinct lines, values left aside.
        self.assertEqual({line for line in loud.splitlines() if not VALUE_LINE.match(line)},
                         set(quiet.splitlines()))

    def test_quiet_prints_nothing_for_a_front_end_that_polls(self):
        rtsi_port, service_port = free_port(), free_port()
        controller = start_controller(self, port=rtsi_port)
        daemon = start_daemon(self, ["--service-port", service_port, "--quiet", "--rtsi-port", rtsi_port, *FAST])
        service = daemon.service()
        self.assertEqual(service.set_config(-1, "127.0.0.1", unique_name("p")), 1)
        daemon.wait_for_output(r"^xmlRpc call config : ")
        daemon.wait_for_output(r"^RTSI subscribe frequency ")  # the feedback has subscribed
        time.sleep(0.2)
        before = daemon.output().count("\n")
        for _ in range(50):  # a console's polling, a few seconds' worth
            service.get_message()
            service.get_actual_TCP_force()
            service.get_ft_raw_wrench()
        self.assertEqual(daemon.output().count("\n"), before, daemon.tail())
        self.assertGreater(controller.connections_accepted, 0)

    def test_log_priorities_give_one_line_per_record_with_its_level(self):
        rtsi_port, service_port = free_port(), free_port()
        start_controller(self, port=rtsi_port)
        sensor = start_sensor(self, 0, unique_name("l"), rate_hz=500)
        daemon = start_daemon(self, ["--service-port", service_port, "--log-priorities", "--quiet",
                                     "--rtsi-port", rtsi_port, *FAST])
        self.assertEqual(daemon.service().set_config(0, "127.0.0.1", sensor.port_name), 1)
        # The controller link's record, its message first and on one line.
        daemon.wait_for_output(r"^<6>RTSI subscribe frequency 250\.000000$")
        daemon.wait_for_output(r"^<6>Connect !$")
        sensor.stop()  # the run ends: its reason is a line too
        daemon.wait_for_output(r"^<6>Error from read: ")
        output = daemon.output()
        self.assertEqual([line for line in output.splitlines() if not re.match(r"^<[0-7]>", line)], [], output[:2000])
        self.assertNotIn("INFO_LOG", output)

    def test_the_testing_daemon_takes_quiet_among_its_options(self):
        rtsi_port, service_port = free_port(), free_port()
        quiet = self.stream(["--service-port", service_port, "--quiet", "--rtsi-port", rtsi_port,
                             *FAST], testing=True, rtsi_port=rtsi_port)
        self.assertIsNone(VALUE_LINE.search(quiet), quiet[:2000])


if __name__ == "__main__":
    unittest.main()
