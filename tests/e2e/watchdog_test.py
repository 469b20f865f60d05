"""The daemon as systemd starts it with Type=notify and WatchdogSec=: NOTIFY_SOCKET names a
datagram socket of the test's own and WATCHDOG_USEC a watchdog period. READY comes once the
service listens, the status message comes as STATUS, and the keep-alive comes twice per period
while every watched thread makes progress, through long but healthy waits too; once one thread
hangs (the testing build's seam, on SIGUSR2) the keep-alives stop, so systemd would restart it.
"""

import os
import signal
import socket
import time
import unittest

from e2e_support import EVENT_TIMEOUT, NotifySocket, free_port, start_controller, start_sensor, unique_name, wait_until
from halvorn.daemon import Daemon

WATCHDOG_S = 1.0    # keep-alive every 0.5 s
STALL_LIMIT_S = 3.0  # a thread this far past its time is stalled; a healthy one never is
# A hung thread stops at its next sign of progress (the service's within its 1 s poll), is
# stalled STALL_LIMIT_S later, and the supervisor looks every eighth of a period.
STOPPED_WITHIN_S = 1.0 + STALL_LIMIT_S + WATCHDOG_S
NAMES = {"service": "service thread", "main": "main loop", "sender": "engine's sender"}


class Watchdog(unittest.TestCase):

    def start(self, extra=(), watchdog=True):
        self.manager = NotifySocket(self)
        env = dict(os.environ, NOTIFY_SOCKET=self.manager.path)
        env.pop("WATCHDOG_USEC", None)
        env.pop("WATCHDOG_PID", None)
        if watchdog:
            env["WATCHDOG_USEC"] = str(int(WATCHDOG_S * 1e6))
        self.port = free_port()
        self.daemon = Daemon(["--config-poll-us", "20000", "--service-port", self.port,
                              "--stall-limit-ms", int(STALL_LIMIT_S * 1000), *extra], testing=True, env=env)
        self.addCleanup(self.daemon.close)

    def wait_for_ready(self):
        ready = wait_until(lambda: [t for t, m in self.manager.messages() if m.startswith("READY=1")], EVENT_TIMEOUT)
        self.assertTrue(ready, self.daemon.tail())
        # Ready means listening: a front end can connect the moment it is told.
        socket.create_connection(("127.0.0.1", self.port), timeout=2.0).close()
        return ready[0]

    def assert_fed(self, seconds):
        """Keep-alives all through the next `seconds`, never more than a period apart."""
        since = time.monotonic()
        time.sleep(seconds)
        times = [since] + self.manager.keep_alives(since) + [time.monotonic()]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertLess(max(gaps), WATCHDOG_S, "keep-alives %s\n%s" % (times, self.daemon.tail()))

    def test_ready_and_status_without_a_watchdog(self):
        self.start(watchdog=False)
        self.wait_for_ready()
        self.assertEqual(self.manager.messages()[0][1], "READY=1\nSTATUS=")
        name = unique_name("w")
        self.assertEqual(self.daemon.service().set_config(4, "127.0.0.1", name), 1)
        self.assertTrue(wait_until(lambda: "No matching serial port found : /dev/" + name in self.manager.statuses(),
                                   EVENT_TIMEOUT), (self.manager.messages(), self.daemon.tail()))
        time.sleep(2 * WATCHDOG_S)
        self.assertEqual(self.manager.keep_alives(), [], "no keep-alive where none was asked for")

    def test_long_healthy_waits_are_fed(self):
        # A pause between passes longer than the stall limit, and a service nobody calls.
        self.start(["--pass-period-us", int(2 * STALL_LIMIT_S * 1e6)])
        self.wait_for_ready()
        self.assert_fed(1.5)  # waiting for a configuration
        name = unique_name("p")
        self.assertEqual(self.daemon.service().set_config(4, "127.0.0.1", name), 1)
        self.daemon.wait_for_output(r"^xmlRpc call config ")
        self.assert_fed(STALL_LIMIT_S + 2.0)
        self.assertIn("No matching serial port found : /dev/" + name, self.manager.statuses())

    def test_keep_alives_stop_when_a_watched_thread_hangs(self):
        for thread in ("service", "main", "sender"):
            with self.subTest(thread=thread):
                extra = ["--hang-on-sigusr2", thread]
                if thread == "sender":
                    controller = start_controller(self)
                    name = unique_name("h")
                    start_sensor(self, 4, name, rate_hz=500)
                    extra += ["--rtsi-port", controller.port]
                self.start(extra)
                self.wait_for_ready()
                if thread == "sender":
                    # The engine runs and its sender sends.
                    self.assertEqual(self.daemon.service().set_config(4, "127.0.0.1", name), 1)
                    self.assertTrue(controller.wait_for(lambda: len(controller.input_values()) >= 50, EVENT_TIMEOUT),
                                    self.daemon.tail())
                self.assert_fed(1.5)
                hung = time.monotonic()
                self.daemon.process.send_signal(signal.SIGUSR2)
                time.sleep(STOPPED_WITHIN_S + 2 * WATCHDOG_S)
                late = self.manager.keep_alives(hung + STOPPED_WITHIN_S)
                self.assertEqual(late, [], "keep-alives %.1f s and more after the %s hung\n%s"
                                 % (STOPPED_WITHIN_S, thread, self.daemon.tail()))
                self.assertTrue(self.daemon.running(), "a hang, not an end")
                self.daemon.wait_for_output(r"^halvornd: the %s has made no progress in time; "
                                            r"the watchdog is no longer fed$" % NAMES[thread])
                self.doCleanups()

if __name__ == "__main__":
    unittest.main()
