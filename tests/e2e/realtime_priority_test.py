"""Which of the daemon's threads run real-time: while it streams between the substitutes, the
thread that reads the sensor (the main thread) and the one that sends to the controller run
under SCHED_FIFO at the chosen priority and every other thread at normal priority; the main
thread is back at normal priority once the run has ended; with the option off, or where the
system refuses, no thread is real-time and the refusal is one line on standard error. Each
thread is told apart by its name, as top -H shows it."""

import os
import subprocess
import unittest
import xmlrpc.client

from e2e_support import (EVENT_TIMEOUT, FAST, NotifySocket, free_port, start_controller,
                         start_sensor, threads, unique_name, wait_until)
from halvorn.daemon import daemon_binary, emulator_prefix

SCHED_OTHER, SCHED_FIFO = 0, 1
REALTIME = ("halvornd", "halvornd-send")  # the main thread reads the sensor during a run
NORMAL = ("halvornd-rpc", "halvornd-feed", "halvornd-watch", "halvornd-out")
DROP_CAPABILITY = ["setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"]


def system_grants_realtime():
    return subprocess.run(["chrt", "-f", "1", "true"], capture_output=True).returncode == 0


class RealtimePriority(unittest.TestCase):

    def start(self, args=(), prefix=()):
        """The testing daemon between the substitutes, streaming type 0; its standard output is a
        pipe that nobody reads, so that lines come to wait and the output writer starts."""
        self.controller = start_controller(self)  # with feedback values: the feedback thread runs
        manager = NotifySocket(self)  # under a service manager: the supervision thread runs
        self.started = getattr(self, "started", 0) + 1
        self.sensor = start_sensor(self, 0, unique_name("r%d" % self.started), rate_hz=500)
        port = free_port()
        self.daemon = subprocess.Popen(
            [*prefix, *emulator_prefix(), daemon_binary(testing=True), "--service-port", str(port),
             "--rtsi-port", str(self.controller.port), *FAST, *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, NOTIFY_SOCKET=manager.path))
        self.addCleanup(self.stop)
        service = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port)
        self.addCleanup(service("close"))
        self.service = service
        self.assertTrue(wait_until(lambda: self.configured(service), EVENT_TIMEOUT))
        expected = list(self.sensor.expected())
        self.assertTrue(self.controller.wait_for(
            lambda: sum(list(v) == expected for _, _, v in self.controller.input_values()) >= 100, EVENT_TIMEOUT))
        names = lambda: {name for name, _, _ in threads(self.daemon.pid)}
        self.assertTrue(wait_until(lambda: names() >= set(REALTIME + NORMAL), EVENT_TIMEOUT), threads(self.daemon.pid))

    def configured(self, service):
        try:
            return service.set_config(0, "127.0.0.1", self.sensor.port_name) == 1
        except OSError:
            return False  # not listening yet

    def stop(self):
        if self.daemon.poll() is None:
            self.daemon.terminate()
        _, self.errors = self.daemon.communicate(timeout=10)

    def policies(self, names):
        return sorted({(name, policy, priority) for name, policy, priority in threads(self.daemon.pid)
                       if name in names})

    def others(self):
        """Threads of names the daemon does not give (an emulator's own), with their policies."""
        return {(policy, priority) for name, policy, priority in threads(self.daemon.pid)
                if name not in REALTIME + NORMAL}

    def test_reading_and_sending_run_at_the_priority_and_every_other_thread_normally(self):
        if not system_grants_realtime():
            self.skipTest("this system grants no real-time priority")
        for args, priority in (((), 20), (("--realtime-priority", "7"), 7)):
            with self.subTest(args=args):
                self.start(args)
                self.assertEqual(self.policies(REALTIME), [(name, SCHED_FIFO, priority) for name in REALTIME])
                self.assertEqual(self.policies(NORMAL), [(name, SCHED_OTHER, 0) for name in sorted(NORMAL)])
                self.assertLessEqual(self.others(), {(SCHED_OTHER, 0)})
                # The sensor gone, the run ends; the main thread goes on with its passes at
                # normal priority, and the sender has ended.
                self.sensor.stop()
                main = lambda: self.policies(["halvornd", "halvornd-send"])
                self.assertTrue(wait_until(lambda: main() == [("halvornd", SCHED_OTHER, 0)], EVENT_TIMEOUT), main())
                self.doCleanups()
                self.assertEqual(self.errors, b"")

    def test_off_or_refused_no_thread_is_realtime_and_a_refusal_is_said_once(self):
        refusal = (b"halvornd: real-time priority 20 refused (Operation not permitted, RLIMIT_RTPRIO 0): the "
                   b"sensor's reading and the controller's sending run at normal priority\n")
        cases = [("off", ("--realtime-priority", "0"), (), b"")]
        if subprocess.run([*DROP_CAPABILITY, "true"], capture_output=True).returncode == 0 \
                and int(subprocess.run(["sh", "-c", "ulimit -r"], capture_output=True, text=True).stdout) == 0:
            cases.append(("refused", (), DROP_CAPABILITY, refusal))
        for case, args, prefix, said in cases:
            with self.subTest(case=case):
                self.start(args, prefix)
                # A second run of the same process says nothing more: a pause of the sensor ends
                # the first (at its silence limit, 0.5 s), the next pass starts the second.
                runs = lambda: self.service.get_diagnostics()["since_start"]["engine_runs"]
                first = runs()
                self.sensor.pause(2.0)
                self.assertTrue(wait_until(lambda: runs() > first, EVENT_TIMEOUT))
                self.assertTrue(wait_until(lambda: self.policies(["halvornd-send"]) != [], EVENT_TIMEOUT))
                everything = self.policies(REALTIME + NORMAL)
                self.assertEqual(everything, [(name, SCHED_OTHER, 0) for name in sorted(REALTIME + NORMAL)])
                self.assertLessEqual(self.others(), {(SCHED_OTHER, 0)})
                self.doCleanups()
                self.assertEqual(self.errors, said)


if __name__ == "__main__":
    unittest.main()
