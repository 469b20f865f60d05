"""halvornd-run, the start script for a computer without systemd, with the static daemon beside
it as install.sh puts them: it makes the state directory (for the daemon alone), runs the daemon
in the foreground, starts it again after it was killed (configured, from the state directory),
and stops it and ends with status 0 on SIGTERM. Under dash and, where installed, BusyBox sh,
the shells of a small controller. Runs in a network namespace of its own (CTest)."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from e2e_support import EVENT_TIMEOUT, start_controller, start_sensor, unique_name, wait_until
from halvorn.daemon import daemon_binary, emulator_prefix, service

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "halvornd-run")
SHELLS = [["/bin/sh"]] + ([["busybox", "sh"]] if shutil.which("busybox") else [])


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry, encoding="ascii", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def daemon_of(script):
    """The pid of the daemon that the script runs now (not its pause), or None."""
    for pid in children(script.pid):
        try:
            if os.readlink("/proc/%d/exe" % pid).endswith("/halvornd"):
                return pid
        except OSError:
            pass
    return None


def call(method, *args):
    """One call of the daemon's service on its connection of its own."""
    proxy = service(timeout=2.0)
    try:
        return getattr(proxy, method)(*args)
    finally:
        proxy("close")()


def answering():
    """The daemon's diagnostics, or None while nothing answers on its port."""
    try:
        return call("get_diagnostics")
    except OSError:
        return None


@unittest.skipUnless(os.environ.get("HALVORND_STATIC"), "this build links no static daemon (a sanitized one)")
@unittest.skipIf(emulator_prefix(), "the script starts the daemon itself: it runs where the daemon runs natively")
class StartScript(unittest.TestCase):

    def test_it_runs_restarts_and_stops_the_daemon(self):
        for shell in SHELLS:
            with self.subTest(shell=" ".join(shell)):
                try:
                    self.run_under(shell)
                finally:
                    self.doCleanups()

    def run_under(self, shell):
        folder = tempfile.mkdtemp(prefix="halvorn-run-")
        self.addCleanup(shutil.rmtree, folder, True)
        for source in (SCRIPT, daemon_binary()):
            shutil.copy2(source, folder)
        state = os.path.join(folder, "state")
        controller = start_controller(self, port=30004)
        sensor = start_sensor(self, 0, unique_name("q"), rate_hz=500)
        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)
        script = subprocess.Popen([*shell, os.path.join(folder, "halvornd-run"), "--state-dir", state, "--pause", "1"],
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.end, script)
        printed = lambda: os.pread(log.fileno(), 1 << 20, 0).decode("utf-8", "replace")

        self.assertTrue(wait_until(answering, EVENT_TIMEOUT), printed())
        self.assertEqual(os.stat(state).st_mode & 0o777, 0o700)
        self.assertEqual(call("set_config", 0, "127.0.0.1", sensor.port_name), 1)
        arrived = lambda: len(controller.input_values())
        self.assertTrue(wait_until(lambda: arrived() > 0, EVENT_TIMEOUT), printed())

        first = daemon_of(script)
        os.kill(first, signal.SIGKILL)
        # Started again after the pause, configured from the state directory with no call.
        again = wait_until(lambda: daemon_of(script) not in (None, first) and answering(), EVENT_TIMEOUT)
        self.assertTrue(again, printed())
        self.assertEqual(again["configuration"]["source"], "state_file")
        before = arrived()
        self.assertTrue(wait_until(lambda: arrived() > before + 50, EVENT_TIMEOUT), printed())
        self.assertIn("halvornd-run: halvornd ended (status 137); starting it again in 1 s", printed())

        second = daemon_of(script)
        script.send_signal(signal.SIGTERM)
        self.assertEqual(script.wait(EVENT_TIMEOUT), 0, printed())
        self.assertFalse(os.path.exists("/proc/%d" % second), "the daemon outlived its script")
        self.assertIsNone(answering())

    @staticmethod
    def end(script):
        """After a failure: the script and whatever it runs, whatever state they are in."""
        running = children(script.pid)
        if script.poll() is None:
            script.kill()
            script.wait(5)
        for pid in running:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    unittest.main()
