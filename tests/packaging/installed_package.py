"""The installed Debian package, driven as an integrator drives it: /usr/bin/halvornd --quiet
between the substitutes, unprivileged as its service runs it, configured and read with
/usr/bin/halvornctl. Run by
scripts/test-package.sh after it has installed the package (not by CTest: the suite must not
need a package installed).

    HALVORND_VERSION=1.0.0 python3 -m unittest -v installed_package
"""

import grp
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request

from e2e_support import (FEEDBACK, NotifySocket, six_decimals, start_controller, start_sensor,
                         threads, unique_name, wait_until)
from halvorn.daemon import Daemon

HALVORND = "/usr/bin/halvornd"
HALVORNCTL = "/usr/bin/halvornctl"
UNIT = "/lib/systemd/system/halvornd.service"
SERVICE_UID = 61234  # in systemd's range for dynamic users; no account of this system has it


def run(*command):
    """Runs an installed program as an operator would: from /, with no PYTHONPATH that could
    lead halvornctl to the source tree's module instead of the installed one."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    return subprocess.run(command, cwd="/", env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)


class InstalledPackage(unittest.TestCase):

    def test_version_and_help(self):
        done = run(HALVORND, "--version")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, "halvornd %s\n" % os.environ["HALVORND_VERSION"], ""))
        done = run(HALVORND, "--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("--quiet", done.stdout)
        done = run(HALVORNCTL, "--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("config", done.stdout)

    def test_quiet_daemon_streams_and_answers_halvornctl(self):
        controller = start_controller(self, port=30004)
        sensor = start_sensor(self, 0, unique_name("p"), rate_hz=500)
        # As the service runs it: a user of no account, group dialout (which owns serial
        # devices, so the sensor's pseudo-terminal is given to it), no capabilities.
        device = os.path.realpath("/dev/" + sensor.port_name)
        os.chown(device, -1, grp.getgrnam("dialout").gr_gid)
        os.chmod(device, 0o660)
        daemon = Daemon(["--reuid=%d" % SERVICE_UID, "--regid=%d" % SERVICE_UID,
                         "--groups=dialout", "--inh-caps=-all", "--bounding-set=-all",
                         "--no-new-privs", HALVORND, "--quiet"], binary="/usr/bin/setpriv")
        self.addCleanup(daemon.close)
        daemon.wait_for_port()

        done = run(HALVORNCTL, "config", "0", "127.0.0.1", sensor.port_name)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"^configured: type 0 .* port /dev/%s " % sensor.port_name)

        # The sensor's values reach the controller, and the journal gets no value lines.
        self.assertTrue(controller.wait_for(
            lambda: sum(list(v) == list(sensor.expected())
                        for _, _, v in controller.input_values()) >= 250, 10.0), daemon.tail())
        daemon.wait_for_output(r"^serial port found : /dev/%s$" % sensor.port_name)
        self.assertNotRegex(daemon.output(), re.compile(r"^index: ", re.MULTILINE))

        status = run(HALVORNCTL, "status")
        self.assertEqual((status.returncode, status.stdout), (0, "Configuration is complete\n"),
                         status.stderr)
        diag = run(HALVORNCTL, "diag")
        self.assertEqual(diag.returncode, 0, diag.stderr)
        self.assertIn("KunWeiProtocol", diag.stdout)
        expected = six_decimals(FEEDBACK["actual_TCP_force"]) + "\n"
        self.assertTrue(wait_until(lambda: run(HALVORNCTL, "tcp-force").stdout == expected, 5.0))

        # The web console and the metrics come with the installed daemon.
        with urllib.request.urlopen("http://127.0.0.1:4664/", timeout=5) as page:
            self.assertIn(b"halvornd console", page.read())
        with urllib.request.urlopen("http://127.0.0.1:4664/metrics", timeout=5) as metrics:
            self.assertIn(b'halvornd_sensor_state{state="streaming"} 1', metrics.read())

        # Stopped as systemd stops it: SIGTERM, which ends the process by the signal.
        self.assertEqual(daemon.stop(), -15, daemon.tail())

    def test_unit_keeps_the_configuration_and_is_watched(self):
        with open(UNIT) as unit:
            settings = [line.strip() for line in unit if re.match(r"^[A-Za-z]+=", line)]
        for setting in ("Type=notify", "WatchdogSec=10s", "StateDirectory=halvornd",
                        "ExecStart=/usr/bin/halvornd --quiet --state-dir /var/lib/halvornd",
                        "LimitRTPRIO=20", "SystemCallFilter=sched_setscheduler"):
            self.assertIn(setting, settings)
        self.assertNotIn("RestrictRealtime=yes", settings)

        # Its command line, as the unit starts it: notified, watched, its state in a directory
        # of the service user's own.
        controller = start_controller(self, port=30004)
        sensor = start_sensor(self, 0, unique_name("w"), rate_hz=500)
        device = os.path.realpath("/dev/" + sensor.port_name)
        os.chown(device, -1, grp.getgrnam("dialout").gr_gid)
        os.chmod(device, 0o660)
        state = tempfile.mkdtemp(prefix="halvorn-state-")
        self.addCleanup(shutil.rmtree, state, True)
        os.chown(state, SERVICE_UID, SERVICE_UID)
        manager = NotifySocket(self)
        os.chmod(os.path.dirname(manager.path), 0o755)
        os.chmod(manager.path, 0o777)
        env = dict(os.environ, NOTIFY_SOCKET=manager.path, WATCHDOG_USEC="10000000")
        command = ["--reuid=%d" % SERVICE_UID, "--regid=%d" % SERVICE_UID, "--groups=dialout",
                   "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs",
                   HALVORND, "--quiet", "--state-dir", state]
        daemon = Daemon(command, binary="/usr/bin/setpriv", env=env)
        self.addCleanup(daemon.close)
        self.assertTrue(wait_until(lambda: [m for _, m in manager.messages() if m.startswith("READY=1")], 10.0),
                        daemon.tail())
        self.assertIn("WATCHDOG=1", [m for _, m in manager.messages()])
        self.assertEqual(run(HALVORNCTL, "config", "0", "127.0.0.1", sensor.port_name).returncode, 0)
        self.assertTrue(wait_until(lambda: "Configuration is complete" in manager.statuses(), 5.0))

        # Killed outright and started again: streaming with no front end.
        daemon.process.kill()
        daemon.process.wait(5)
        restarted = time.monotonic()
        daemon = Daemon(command, binary="/usr/bin/setpriv", env=env)
        self.addCleanup(daemon.close)
        self.assertTrue(controller.wait_for(
            lambda: [t for t, _, v in controller.input_values() if t >= restarted and list(v) == list(sensor.expected())],
            5.0), daemon.tail())
        diag = run(HALVORNCTL, "diag")
        self.assertIn(", from the state file", diag.stdout)

    def test_the_unit_grants_the_reading_and_sending_threads_their_priority(self):
        # As the unit runs it: its limit on real-time priorities, no capabilities. Only where
        # this system lets the test raise that limit (a container may not).
        with open(UNIT) as unit:
            limit = re.search(r"^LimitRTPRIO=(\d+)$", unit.read(), re.MULTILINE).group(1)
        grant = ["/usr/bin/prlimit", "--rtprio=%s:%s" % (limit, limit)]
        if subprocess.run([*grant, "true"], capture_output=True).returncode != 0:
            self.skipTest("this system does not let the test raise RLIMIT_RTPRIO")
        controller = start_controller(self, port=30004)
        sensor = start_sensor(self, 0, unique_name("t"), rate_hz=500)
        device = os.path.realpath("/dev/" + sensor.port_name)
        os.chown(device, -1, grp.getgrnam("dialout").gr_gid)
        os.chmod(device, 0o660)
        daemon = Daemon([*grant[1:], "/usr/bin/setpriv", "--reuid=%d" % SERVICE_UID, "--regid=%d" % SERVICE_UID,
                         "--groups=dialout", "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs",
                         HALVORND, "--quiet"], binary=grant[0], separate_stderr=True)
        self.addCleanup(daemon.close)
        daemon.wait_for_port()
        self.assertEqual(run(HALVORNCTL, "config", "0", "127.0.0.1", sensor.port_name).returncode, 0)
        self.assertTrue(controller.wait_for(lambda: len(controller.input_values()) >= 250, 10.0), daemon.tail())

        policies = lambda: {name: (policy, priority) for name, policy, priority in threads(daemon.process.pid)}
        fifo = (1, int(limit))
        self.assertTrue(wait_until(lambda: policies().get("halvornd-send") == fifo, 5.0), policies())
        self.assertEqual(policies()["halvornd"], fifo)
        self.assertEqual(policies()["halvornd-rpc"], (0, 0))
        self.assertEqual(daemon.errors(), "")

    def test_halvornctl_without_a_daemon_says_so(self):
        done = run(HALVORNCTL, "--port", "1", "status")
        self.assertEqual(done.returncode, 1)
        self.assertIn("no daemon", done.stderr)


if __name__ == "__main__":
    unittest.main()
