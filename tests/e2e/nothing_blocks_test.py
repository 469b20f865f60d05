"""Nothing holds the stream up: a controller that reads once per control cycle gets every
value, a controller that never finishes its handshake is given up on, and standard output that
nobody reads costs lines, not values."""

import os
import re
import subprocess
import time
import unittest

from e2e_support import (EVENT_TIMEOUT, FAST, BetweenSubstitutes, ControllerSubstitute, free_port, message_of,
                         start_sensor, unique_name, wait_until)
from halvorn.daemon import daemon_binary, emulator_prefix, service


class ControllerPace(BetweenSubstitutes):

    def test_a_controller_that_reads_once_per_cycle_gets_every_value(self):
        self.start(read_every_ms=20)
        name = unique_name("p")
        start_sensor(self, 4, name, rate_hz=500)
        self.configure(4, name)
        self.assertTrue(self.controller.wait_for(lambda: len(self.controller.input_values()) > 10, EVENT_TIMEOUT),
                        self.daemon.tail())
        before, began = len(self.controller.input_values()), time.monotonic()
        time.sleep(2.0)
        rate = (len(self.controller.input_values()) - before) / (time.monotonic() - began)
        print("\ncontroller reading every 20 ms: %.0f packages/s" % rate)
        # 250 a second are sent; one per read (50 a second) was the fault. Twice that tells the
        # two apart and leaves room for a sender slowed down by a busy machine.
        self.assertGreater(rate, 100)


class Handshake(BetweenSubstitutes):

    def test_a_handshake_that_never_ends_is_given_up(self):
        for n, fault in enumerate((dict(delay_version=60.0), dict(texts_before_reply=10 ** 8))):
            with self.subTest(fault=fault):
                self.controller = start_controller_with(self, **fault)
                self.daemon = self.daemon_for(self.controller, ["--reply-timeout-ms", "500"])
                name = unique_name("h%d" % n)
                start_sensor(self, 4, name)
                self.assertEqual(self.daemon.service().set_config(4, "127.0.0.1", name), 1)
                self.assertTrue(wait_until(lambda: message_of(self.daemon) == "Version check fail", EVENT_TIMEOUT),
                                self.daemon.tail())
                self.daemon.close()
                self.controller.stop()

    def daemon_for(self, controller, extra):
        from e2e_support import start_daemon
        return start_daemon(self, FAST + extra + ["--service-port", free_port(), "--rtsi-port", controller.port])


def start_controller_with(test, **faults):
    controller = ControllerSubstitute(host="127.0.0.1", port=0, **faults).start()
    test.addCleanup(controller.stop)
    return controller


class BlockedOutput(unittest.TestCase):

    def test_output_nobody_reads_costs_lines_not_values(self):
        controller = start_controller_with(self)
        port = free_port()
        process = subprocess.Popen(
            [*emulator_prefix(), daemon_binary(testing=True), *FAST, "--service-port", str(port),
             "--rtsi-port", str(controller.port), "--output-queue-bytes", "16384"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait(5)))
        self.addCleanup(process.stdout.close)
        proxy = service(int(port), timeout=EVENT_TIMEOUT)
        self.addCleanup(proxy("close"))
        self.assertTrue(wait_until(lambda: _answers(proxy), EVENT_TIMEOUT))
        name = unique_name("o")
        start_sensor(self, 4, name, rate_hz=500)
        self.assertEqual(proxy.set_config(4, "127.0.0.1", name), 1)
        # Six value lines every 4 ms fill the pipe and the daemon's queue (shortened to 16 KiB)
        # within a few seconds; nobody reads them.
        time.sleep(4.0)
        before, began = len(controller.input_values()), time.monotonic()
        time.sleep(2.0)
        asked = time.monotonic()
        self.assertEqual(proxy.get_message(), "Configuration is complete")
        answered = time.monotonic() - asked
        rate = (len(controller.input_values()) - before) / (time.monotonic() - began)
        print("\nstandard output blocked: %.0f packages/s, get_message answered in %.3f s" % (rate, answered))
        # A sender held up by the output stops once the queue is full: nothing a second, not a
        # fifth of its 250; the service answers at all (the proxy's calls time out).
        self.assertGreater(rate, 50)
        self.assertLess(answered, EVENT_TIMEOUT)

        # Output flows again: a line says how much was left out; every line is whole.
        text = _read_for(process.stdout, 2.0)
        dropped = re.findall(r"^Output was blocked: (\d+) lines dropped$", text, re.MULTILINE)
        self.assertTrue(dropped and int(dropped[0]) > 0, text[-2000:])
        value_lines = [line for line in text.splitlines() if line.startswith("index")]
        self.assertTrue(value_lines)
        for line in value_lines:
            self.assertRegex(line, r"^index: [0-5] : -?[0-9.e+-]+$")


def _answers(proxy):
    try:
        proxy.get_message()
        return True
    except OSError:
        return False


def _read_for(stream, seconds):
    """What the stream brings within `seconds`."""
    os.set_blocking(stream.fileno(), False)
    chunks, deadline = [], time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            chunk = os.read(stream.fileno(), 1 << 16)
        except BlockingIOError:
            time.sleep(0.01)
            continue
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode("utf-8", errors="replace")


if __name__ == "__main__":
    unittest.main()
