"""A serial device whose open would wait for good (a UART that does not yet ignore the modem
lines, with no carrier wired) does not hang the daemon: it opens the line without blocking,
then sets it up. The device here is a file whose open completes only when asked without
blocking (tools/blocking_line.py, a FUSE file system in a mount namespace that only
the daemon runs in); it is no terminal, so the run ends "Not a serial line", and the watchdog
is fed all the while."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import EVENT_TIMEOUT, NotifySocket, free_port, start_controller, unique_name, wait_until
from halvorn.daemon import Daemon
from halvorn.manager import MountNamespace, can_make_namespaces

TOOLS = os.environ.get("HALVORN_TOOLS") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
WATCHDOG_S = 1.0
STALL_LIMIT_S = 1.0


@unittest.skipUnless(can_make_namespaces() and os.path.exists("/dev/fuse"),
                     "needs a mount namespace of its own and FUSE (root)")
class SerialOpen(unittest.TestCase):

    def test_an_open_that_would_wait_for_a_carrier_does_not_hang_the_daemon(self):
        controller = start_controller(self)
        namespace = MountNamespace()
        self.addCleanup(namespace.close)
        mountpoint = tempfile.mkdtemp(prefix="halvorn-line-")
        self.addCleanup(shutil.rmtree, mountpoint, True)
        device = subprocess.Popen(namespace.prefix() + [sys.executable, os.path.join(TOOLS, "blocking_line.py"),
                                                        mountpoint], stdout=subprocess.PIPE, text=True)
        self.addCleanup(device.stdout.close)
        self.addCleanup(lambda: (device.kill(), device.wait()))
        self.assertEqual(device.stdout.readline().strip(), "mounted")
        link = "/dev/" + unique_name("o")
        os.symlink(os.path.join(mountpoint, "line"), link)
        self.addCleanup(os.unlink, link)

        manager = NotifySocket(self)
        daemon = Daemon(["--config-poll-us", "20000",
                         "--pass-period-us", "200000", "--service-port", free_port(), "--rtsi-port", controller.port,
                         "--stall-limit-ms", int(STALL_LIMIT_S * 1000)], testing=True, wrapper=namespace.prefix(),
                        env=manager.environment(WATCHDOG_S))
        self.addCleanup(daemon.close)
        # Ended first: an open still waiting on it then fails, and a daemon that waited ends.
        self.addCleanup(lambda: device.poll() is None and (device.kill(), device.wait()))
        daemon.wait_for_port()
        service = daemon.service()
        since = time.monotonic()
        self.assertEqual(service.set_config(4, "127.0.0.1", os.path.basename(link)), 1)
        expected = "Not a serial line : %s (Inappropriate ioctl for device)" % link
        self.assertTrue(wait_until(lambda: service.get_message() == expected, EVENT_TIMEOUT),
                        (service.get_message(), daemon.tail()))
        self.assertEqual(device.stdout.readline().strip(), "open nonblocking")
        time.sleep(2 * WATCHDOG_S)  # passes go on, each opening the line again
        self.assertLess(manager.longest_gap(since, time.monotonic()), WATCHDOG_S,
                        "keep-alives %s\n%s" % (manager.keep_alives(since), daemon.tail()))
        self.assertTrue(daemon.running())


if __name__ == "__main__":
    unittest.main()
