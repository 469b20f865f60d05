"""The command-line front end against a running daemon (halvornd_testing on free ports, with
the controller substitute feeding it) and against a port where no daemon listens."""

import math
import os
import subprocess
import tempfile
import time
import unittest

TOOLS = os.environ.get("HALVORN_TOOLS") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")

from halvorn.daemon import Daemon, free_port
from halvorn.controller.substitute import ControllerSubstitute
from halvorn.sensor.catalogue import CATALOGUE

CTL = os.path.join(TOOLS, "halvornctl")
FORCE = [1.5, -2.0, 0.0, 0.25, 10.0, -0.125]
WRENCH = [100.0, 200.5, -300.25, 0.001, -0.002, 12345.678901]


def ctl(*args, port):
    return subprocess.run([CTL, "--port", str(port), "--timeout", "3", *map(str, args)],
                          capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL)


class WithDaemon(unittest.TestCase):
    def setUp(self):
        self.controller = ControllerSubstitute("127.0.0.1", 0, outputs={"actual_TCP_force": FORCE,
                                                                        "ft_raw_wrench": WRENCH}).start()
        self.addCleanup(self.controller.stop)
        self.port = free_port()
        self.daemon = Daemon(["--service-port", self.port, "--config-poll-us", "20000",
                              "--pass-period-us", "200000", "--rtsi-port", self.controller.port], testing=True)
        self.addCleanup(self.daemon.close)
        self.daemon.wait_for_port()

    def poll(self, *args, want, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            run = ctl(*args, port=self.port)
            if run.stdout.strip() == want or time.monotonic() > deadline:
                return run
            time.sleep(0.05)

    def test_configure_then_read_status_and_both_vectors(self):
        self.assertEqual(ctl("status", port=self.port).stdout, "\n")  # not configured yet

        run = ctl("config", 42, "127.0.0.1", "ttyHALVORNctl%d" % os.getpid(), port=self.port)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("type 42 (CSFProtocol", run.stdout)
        self.daemon.wait_for_output(r"^xmlRpc call config : RTSIHost: 127\.0\.0\.1type: 42 ")

        self.assertEqual(self.poll("status", want="Configuration is complete").stdout.strip(),
                         "Configuration is complete")
        force = ",".join("%f" % v for v in FORCE)
        self.assertEqual(self.poll("tcp-force", want=force).stdout.strip(), force, self.daemon.tail())
        wrench = ",".join("%f" % v for v in WRENCH)
        self.assertEqual(ctl("raw-wrench", port=self.port).stdout.strip(), wrench)

        run = ctl("watch", "--count", 2, "--interval", 0.05, port=self.port)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.count("status       Configuration is complete"), 2, run.stdout)
        self.assertIn("Fx     1.500000", run.stdout)
        self.assertIn("Tz 12345.678901", run.stdout)
        self.assertEqual(run.stdout.count("configuration      type -1 CSFProtocol, controller 127.0.0.1"), 2,
                         run.stdout)

    def test_diag_prints_a_readable_block(self):
        run = ctl("diag", port=self.port)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], "halvornd at 127.0.0.1:%d" % self.port)
        self.assertRegex(lines[1], r"^uptime             0 h 00 min \d\d s$")
        self.assertEqual(lines[2], "configuration      (not configured yet)")
        self.assertRegex(lines[3], r"^sensor             idle +0 frames/s +0 bytes/s  newest frame never$")
        self.assertEqual(lines[5], "                   newest values  (none yet)")
        self.assertRegex(lines[6], r"^controller input   idle +0 packages/s sent, 0 sent in all, 0 failed sends$")
        self.assertRegex(lines[7], r"^feedback           idle +0 packages/s received, newest values never$")
        self.assertEqual(lines[8], "since start        0 engine runs; endings: none")

        name = "ttyHALVORNctld%d" % os.getpid()  # no such device: every pass ends at once
        ctl("config", 3, "127.0.0.1", name, port=self.port)
        run = self.poll_until("diag", lambda out: "feedback           receiving" in out)
        self.assertIn("configuration      type 3 SRIProtocol, controller 127.0.0.1, port /dev/%s\n" % name,
                      run.stdout)

    def poll_until(self, command, accept, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            run = ctl(command, port=self.port)
            if accept(run.stdout) or time.monotonic() > deadline:
                return run
            time.sleep(0.05)


class Plot(unittest.TestCase):
    """halvornctl plot on recordings written here (no daemon needed)."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="halvornctl-plot-")
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def write(self, name, text):
        with open(self.path(name), "w") as out:
            out.write(text)
        return self.path(name)

    def test_a_recording_gives_a_png(self):
        rows = ["%d,%d,%r,%r,%r,%r,%r,%r" % (n, 1765790000000000 + 4000 * n, math.sin(n / 50), -2.5, n / 10,
                                              0.001 * n, 0.0, -1e-3) for n in range(1, 501)]
        source = self.write("r.csv", "seq,time_us,Fx_N,Fy_N,Fz_N,Tx_Nm,Ty_Nm,Tz_Nm\n" + "\n".join(rows) + "\n")
        run = subprocess.run([CTL, "plot", source, "--out", self.path("r.png")], capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "plotted 500 packages over 2.00 s to %s\n" % self.path("r.png"))
        with open(self.path("r.png"), "rb") as png:
            self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")

    def test_what_cannot_be_plotted_fails_with_one_line(self):
        header = "seq,time_us,Fx_N,Fy_N,Fz_N,Tx_Nm,Ty_Nm,Tz_Nm\n"
        for name, text, reason in (("empty.csv", header, "holds no packages"),
                                   ("other.csv", "a,b\n1,2\n", "is not a halvornd recording"),
                                   ("missing.csv", None, "No such file")):
            with self.subTest(name=name):
                source = self.write(name, text) if text is not None else self.path(name)
                run = subprocess.run([CTL, "plot", source, "--out", self.path("x.png")], capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual(run.returncode, 1)
                self.assertIn(reason, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertFalse(os.path.exists(self.path("x.png")))


class WithoutDaemon(unittest.TestCase):
    def test_every_command_fails_with_one_line_and_status_1(self):
        port = free_port()
        for args in (["status"], ["tcp-force"], ["raw-wrench"], ["config", 0, "127.0.0.1", "ttyUSB0"],
                     ["watch", "--count", 1], ["diag"], ["record", "--seconds", 1, "--out", os.devnull]):
            with self.subTest(args=args):
                run = ctl(*args, port=port)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, "")
                self.assertEqual(run.stderr, "halvornctl: no daemon at 127.0.0.1:%d (connection refused)\n" % port)

    def test_help_lists_the_sensor_types(self):
        run = subprocess.run([CTL, "--help"], capture_output=True, text=True, timeout=20)
        self.assertEqual(run.returncode, 0)
        for t in CATALOGUE.values():
            self.assertRegex(run.stdout, r"\n +%d +%s +%d bit/s +%d bytes" % (t.code, t.name, t.line_rate, t.frame_size))
        self.assertIn("null protocol", run.stdout)

    def test_usage_errors_exit_2(self):
        for args in (["config", "zero", "h", "p"], ["record", "--out", "x.csv"], ["record", "--seconds", "0",
                     "--out", "x.csv"], ["plot", "x.csv"]):
            with self.subTest(args=args):
                run = subprocess.run([CTL, *args], capture_output=True, text=True, timeout=20)
                self.assertEqual(run.returncode, 2)


if __name__ == "__main__":
    unittest.main()
