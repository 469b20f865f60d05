"""No client takes the service down: requests that ask the most work for the fewest bytes
neither starve the watchdog nor keep a front end waiting; clients that ask for large answers
and never read cannot fill the memory; and a flood of connections that each make one call and
then dribble a header does not push a front end out. The load comes from other addresses of
the machine (127.0.0.2 and up), as from other machines of the robot's network, and, where it
matters, from the front end's own."""

import concurrent.futures
import json
import os
import re
import subprocess
import sys
import time
import unittest

from e2e_support import NotifySocket, free_port
from halvorn.daemon import Daemon, emulator_prefix
import service_load

TOOLS = os.path.dirname(os.path.abspath(service_load.__file__))
WATCHDOG_S = 4.0     # keep-alive every 2 s: a healthy daemon misses one only when the machine stops it
STALL_LIMIT_S = 3.0  # unbounded, one turn of the service took 10 to 30 s
POLLER_WAITS_AT_MOST_S = 2.0
MEMORY_BOUND_KIB = 32 * 1024


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"%s:\s+(\d+)" % field, status.read()).group(1))


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as maps:
        return re.search(r"lib(a|t|ub)san", maps.read()) is not None


class BoundedService(unittest.TestCase):

    def daemon(self, env=None):
        daemon = Daemon(["--config-poll-us", "20000", "--service-port", free_port(),
                         "--stall-limit-ms", int(STALL_LIMIT_S * 1000)], testing=True, env=env)
        self.addCleanup(daemon.close)
        daemon.wait_for_port()
        return daemon

    def load(self, what, port, seconds, *extra):
        """tools/service_load.py in a process of its own; communicate() gives its counts."""
        process = subprocess.Popen([sys.executable, os.path.join(TOOLS, "service_load.py"), what, "--port", str(port),
                                    "--seconds", str(seconds), *extra], stdout=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        return process

    def test_the_heaviest_requests_starve_neither_the_watchdog_nor_a_front_end(self):
        # 60 clients each pipelining two gzip multicalls of 371 get_serial_ports (565 bytes a
        # request), again and again; without bounds one turn of the service took 10 to 30 s.
        # From another address the front end comes in the middle of the flood. From the flood's
        # own address it was there before: newcomers of that address draw lots for its 16
        # places, a served front end whose calls cost little keeps its own.
        for source, front_end_first in (("127.0.0.2", False), ("127.0.0.1", True)):
            with self.subTest(load_from=source):
                manager = NotifySocket(self)
                daemon = self.daemon(manager.environment(WATCHDOG_S))
                since = time.monotonic()
                with concurrent.futures.ThreadPoolExecutor(1) as front_end:
                    if front_end_first:
                        polling = front_end.submit(service_load.poll, daemon.port, 3.5)
                        time.sleep(0.5)
                    loader = self.load("pipeline", daemon.port, 5, "--source", source)
                    if not front_end_first:
                        time.sleep(1.0)
                        polling = front_end.submit(service_load.poll, daemon.port, 3.0)
                    polled = polling.result(timeout=60)
                loaded = json.loads(loader.communicate(timeout=120)[0])
                until = time.monotonic()
                self.assertGreater(loaded["answers"], 60, loaded)
                self.assertEqual(polled["failed"], 0, polled)
                self.assertGreater(polled["calls"], 10, polled)
                if not emulator_prefix():
                    self.assertLess(polled["slowest_s"], POLLER_WAITS_AT_MOST_S, polled)
                self.assertLess(manager.longest_gap(since, until), WATCHDOG_S,
                                "keep-alives %s\n%s" % (manager.keep_alives(since), daemon.tail()))
                self.assertTrue(daemon.running())
                self.doCleanups()

    def test_clients_that_never_read_large_answers_leave_the_memory_bounded(self):
        daemon = self.daemon()
        pid = daemon.process.pid
        if sanitized(pid) or emulator_prefix():
            self.skipTest("resident memory says nothing of the daemon's own under a sanitizer or an emulator")
        # 64 clients from eight addresses, each asking three times for about 1.5 MB.
        sockets = service_load.slow_readers(daemon.port, 64, sources=["127.0.0.%d" % n for n in range(2, 10)])
        try:
            time.sleep(3.0)
            self.assertLess(status_kib(pid, "VmHWM"), MEMORY_BOUND_KIB)
            # A front end is served meanwhile.
            self.assertEqual(daemon.service().get_message(), "")
        finally:
            for connection in sockets:
                connection.close()
        deadline = time.monotonic() + 5.0
        while status_kib(pid, "VmRSS") > 12 * 1024 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLess(status_kib(pid, "VmRSS"), 12 * 1024, "memory not given back")
        self.assertLess(status_kib(pid, "VmHWM"), MEMORY_BOUND_KIB)

    def test_a_flood_of_dripping_connections_does_not_push_a_front_end_out(self):
        cases = [("127.0.0.2", False), ("127.0.0.2", True), ("127.0.0.1", False)]
        for source, fresh in cases:
            with self.subTest(flood_from=source, new_connection_per_call=fresh):
                daemon = self.daemon()
                flooder = self.load("dribble", daemon.port, 5, "--source", source)
                time.sleep(1.0)
                polled = service_load.poll(daemon.port, 3.0, 0.05, fresh)
                flooded = json.loads(flooder.communicate(timeout=60)[0])
                self.assertGreater(flooded["served"], 500, flooded)
                self.assertEqual(polled["failed"], 0, (polled, flooded))
                self.assertGreater(polled["calls"], 20, polled)
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
