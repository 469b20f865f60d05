"""The service survives any request while a sensor streams: hostile shapes are answered with a
fault or an HTTP error, idle and dripping clients do not lock a front end out, and the process
neither grows nor slows the stream. Also how the daemon ends on a signal and how it prints
names that carry control characters."""

import gzip
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import xmlrpc.client

from halvorn.daemon import Daemon, emulator_prefix, free_port
from halvorn.controller.substitute import ControllerSubstitute
from halvorn.sensor.substitute import SensorSubstitute
import service_load

TOOLS = os.path.dirname(os.path.abspath(service_load.__file__))

CODE = 4
FAST = ["--config-poll-us", "20000", "--pass-period-us", "200000"]


def call_xml(method, params_xml=""):
    return ('<?xml version="1.0"?><methodCall><methodName>%s</methodName><params>%s</params>'
            '</methodCall>' % (method, params_xml))


def nested(opening, closing, depth, inner="<value><int>1</int></value>"):
    return "<param><value>" + opening * depth + inner + closing * depth + "</value></param>"


LAUGHS = ('<?xml version="1.0"?><!DOCTYPE m [<!ENTITY l0 "ha">'
          + "".join('<!ENTITY l%d "%s">' % (i, ("&l%d;" % (i - 1)) * 10) for i in range(1, 10))
          + ']><methodCall><methodName>get_message</methodName><params><param><value>'
          '<string>&l9;</string></value></param></params></methodCall>')


def post(body, content_length=None, version="HTTP/1.1"):
    body = body.encode() if isinstance(body, str) else body
    length = len(body) if content_length is None else content_length
    return (("POST /RPC2 %s\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
             % (version, length)).encode() + body)


def gzipped_post(body):
    packed = gzip.compress(body, 9)
    return (b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Encoding: gzip\r\n"
            b"Content-Length: %d\r\n\r\n" % len(packed) + packed)


def exchange(port, data, timeout=5.0):
    """Sends data and reads until the server closes or one whole answer has come."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        try:
            connection.sendall(data)
        except OSError:
            pass  # refused in mid-send: the answer, if any, is still readable
        answer = b""
        try:
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                answer += chunk
                head, _, rest = answer.partition(b"\r\n\r\n")
                length = re.search(rb"Content-Length: (\d+)", head)
                if length and len(rest) >= int(length.group(1)):
                    break
        except ConnectionResetError:
            pass
        return answer.decode(errors="replace")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def sanitized(pid):
    """Whether a sanitizer runtime is loaded: its shadow memory and quarantine make resident
    memory say nothing about the daemon's own."""
    with open("/proc/%d/maps" % pid) as maps:
        return re.search(r"lib(a|t|ub)san", maps.read()) is not None


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class HostileRequests(unittest.TestCase):

    def start_streaming(self):
        controller = ControllerSubstitute("127.0.0.1", 0).start()
        self.addCleanup(controller.stop)
        sensor = SensorSubstitute(CODE, link_path="/dev/ttyHALVORNhostile%dx" % os.getpid(),
                                  rate_hz=500).start()
        self.addCleanup(sensor.stop)
        daemon = Daemon(FAST + ["--service-port", free_port(), "--rtsi-port", controller.port],
                        testing=True)
        self.addCleanup(daemon.close)
        daemon.wait_for_port()
        self.assertEqual(daemon.service().set_config(CODE, "127.0.0.1", sensor.port_name), 1)
        self.assertGreaterEqual(len(controller.wait_for_inputs(250, 10.0)), 250, daemon.tail())
        return controller, daemon

    def packages_sent(self, daemon):
        """(time, packages the daemon has sent): its own count, which no lag of the controller
        substitute's thread in this busy interpreter can bend."""
        return time.monotonic(), daemon.service().get_diagnostics()["controller_input"]["packages_sent"]

    @staticmethod
    def rate(since, until):
        return (until[1] - since[1]) / (until[0] - since[0])

    def load(self, what, port, seconds):
        """tools/service_load.py in a process of its own; communicate() gives its counts."""
        process = subprocess.Popen([sys.executable, os.path.join(TOOLS, "service_load.py"), what,
                                    "--port", str(port), "--seconds", str(seconds)], stdout=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        return process

    def timed_call(self, daemon):
        """One well-behaved call on a connection of its own; its time in seconds."""
        proxy = daemon.service(timeout=5.0)
        began = time.monotonic()
        self.assertEqual(proxy.get_message(), "Configuration is complete")
        took = time.monotonic() - began
        proxy("close")()
        return took

    def test_hostile_requests_while_a_sensor_streams(self):
        controller, daemon = self.start_streaming()
        pid = daemon.process.pid
        baseline_since = self.packages_sent(daemon)
        time.sleep(1.0)
        hostile_since = self.packages_sent(daemon)
        baseline_rate = self.rate(baseline_since, hostile_since)
        threads_before = threads(pid)
        rss_before = rss_kb(pid)

        # Each answered with an XML-RPC fault (faultCode) or an HTTP error (status), never a crash.
        cases = [
            ("2750 unclosed tags", post(call_xml("get_message", "<param><value>" + "<a>" * 2750)), "-509"),
            ("arrays 1000 deep", post(call_xml("get_message", nested("<array><data><value>",
                                                                      "</value></data></array>", 1000))), "-509"),
            ("structs 1000 deep", post(call_xml("get_message", nested(
                "<struct><member><name>m</name><value>", "</value></member></struct>", 1000))), "-509"),
            ("nested entities", post(LAUGHS), "-503"),
            ("external entity", post('<?xml version="1.0"?><!DOCTYPE m [<!ENTITY x SYSTEM '
                                     '"file:///etc/passwd">]>' + call_xml("get_message")), "-503"),
            ("oversized body", post("<" * (1 << 20)), "413"),
            ("absurd length", post("", content_length=1 << 62), "413"),
            ("no length", b"POST /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n", "411"),
            ("chunked body not XML", b"POST /RPC2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "-503"),
            ("chunks past the limit", b"POST /RPC2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
             + b"20000\r\n" + b"<" * 1000, "413"),
            ("compression bomb", gzipped_post(b" " * (32 << 20)), "413"),
            ("entities in UTF-16", post(LAUGHS.replace('version="1.0"', 'version="1.0" encoding="UTF-16"')
                                        .encode("utf-16")), "-510"),
            ("endless header", b"POST /RPC2 HTTP/1.1\r\nX: " + b"x" * 20000, "431"),
            ("garbage", b"\x00\xff\x1b[2J" * 50 + b"\r\n\r\n", "400"),
            ("other path", post(call_xml("get_message")).replace(b"/RPC2", b"/../etc"), "404"),
            ("not xml", post("\x00\x01 not xml at all"), "-503"),
        ]
        for name, request, expected in cases:
            with self.subTest(case=name):
                answer = exchange(daemon.port, request)
                if expected.startswith("-"):
                    self.assertRegex(answer, r"^HTTP/1.1 200 OK\r\n(.*\r\n)*Content-Type: text/xml; charset=utf-8\r\n")
                    self.assertRegex(answer, r"<name>faultCode</name>\s*<value><i4>%s</i4>" % expected)
                else:
                    self.assertTrue(answer == "" or answer.startswith("HTTP/1.1 %s " % expected),
                                    answer[:200])
                self.assertTrue(daemon.running(), daemon.tail())
                self.assertLess(self.timed_call(daemon), 1.0)

        # One request's answer is bounded however it asks: one call returns at most 1024
        # packages and says where to go on; many calls in one multicall share those.
        self.assertGreaterEqual(len(controller.wait_for_inputs(1100, 10.0)), 1100)
        recent = daemon.service().get_recent_values(0)
        self.assertEqual(len(recent["packages"]), 1024)
        self.assertEqual(recent["next"], recent["packages"][-1]["seq"])
        for count in (50, 200):
            with self.subTest(case="multicall of %d get_recent_values(0)" % count):
                began = time.monotonic()
                answer = exchange(daemon.port, post(xmlrpc.client.dumps(
                    ([{"methodName": "get_recent_values", "params": [0]}] * count,), "system.multicall")))
                took = time.monotonic() - began
                results = xmlrpc.client.loads(answer.partition("\r\n\r\n")[2])[0][0]
                self.assertEqual(len(results[0][0]["packages"]), 1024)
                self.assertEqual({r["faultCode"] for r in results[1:]}, {-509})
                self.assertLess(len(answer), 1 << 20)
                if not emulator_prefix():  # an emulated daemon takes its time over any answer
                    self.assertLess(took, 2.0)
        with self.subTest(case="a 65000-byte method name"):
            answer = exchange(daemon.port, post(xmlrpc.client.dumps((), "m" * 65000)))
            self.assertIn("... (cut)", answer)
            self.assertLess(len(answer), 2000)

        # Eight clients asking for all they can in a loop (a process of their own, so that they
        # do not hold this one's interpreter) leave the others their turn.
        # A call waits for one turn of theirs at most; were it served only after them, it would
        # wait out the six seconds they ask for.
        askers = self.load("ask", daemon.port, 6)
        time.sleep(1.0)
        beside_askers = sorted(self.timed_call(daemon) for _ in range(10))
        asked = json.loads(askers.communicate(timeout=30)[0])
        self.assertGreater(asked["calls"], 8, asked)
        if not emulator_prefix():
            self.assertLess(beside_askers[5], 1.0, beside_askers)
            self.assertLess(beside_askers[-1], 3.0, beside_askers)

        # A flood of bare connects does not cost a polling front end a single call.
        flooders = [self.load("flood", daemon.port, 3) for _ in range(2)]
        polled = service_load.poll(daemon.port, 3.0)
        flooded = [json.loads(f.communicate(timeout=30)[0]) for f in flooders]
        self.assertEqual(polled["failed"], 0, (polled, flooded))
        self.assertGreater(polled["calls"], 10, polled)
        self.assertGreater(sum(f["connects"] for f in flooded), 1000, flooded)

        # A client that sends calls but never reads the answers holds only its own connection.
        hoarder = socket.create_connection(("127.0.0.1", daemon.port))
        self.addCleanup(hoarder.close)
        hoarder.setblocking(False)
        flood = post(call_xml("get_ft_raw_wrench")) * 20000
        try:
            while flood:
                flood = flood[hoarder.send(flood):]
        except BlockingIOError:
            pass
        self.assertLess(self.timed_call(daemon), 1.0)

        # Twenty clients keep kept-alive connections open and idle after a call each.
        idle = []
        for _ in range(20):
            connection = socket.create_connection(("127.0.0.1", daemon.port), timeout=5.0)
            idle.append(connection)
            self.addCleanup(connection.close)
            self.assertIn("Configuration is complete", exchange_on(connection, post(call_xml("get_message"))))
        beside_idle = sorted(self.timed_call(daemon) for _ in range(5))
        self.assertLess(beside_idle[2], 0.1, beside_idle)
        self.assertLess(beside_idle[-1], 1.0, beside_idle)

        # Twenty more send one call each, one byte a second, for a few seconds.
        stop = threading.Event()
        drip_request = post(call_xml("get_message"))

        def drip():
            with socket.create_connection(("127.0.0.1", daemon.port), timeout=5.0) as connection:
                for index in range(4):
                    if index and stop.wait(1.0):
                        return
                    connection.sendall(drip_request[index:index + 1])
                stop.wait(10.0)
        drippers = [threading.Thread(target=drip) for _ in range(20)]
        for dripper in drippers:
            dripper.start()
        try:
            beside_drip = []
            for _ in range(10):
                beside_drip.append(self.timed_call(daemon))
                time.sleep(0.3)
        finally:
            stop.set()
            for dripper in drippers:
                dripper.join(10.0)
        self.assertLess(max(beside_drip), 1.0, beside_drip)
        self.assertTrue(daemon.running(), daemon.tail())

        # The stream went on at its rate throughout.
        hostile_rate = self.rate(hostile_since, self.packages_sent(daemon))
        self.assertGreater(hostile_rate, 0.8 * baseline_rate, (hostile_rate, baseline_rate))

        # Everyone leaves: threads as before, memory small.
        for connection in idle:
            connection.close()
        hoarder.close()
        deadline = time.monotonic() + 5.0
        while threads(pid) != threads_before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(threads(pid), threads_before)
        # Under a user-mode emulator its own memory is resident in the same process, and its
        # cache of translated code grows with every path of the daemon's the requests took.
        if not sanitized(pid) and not emulator_prefix():
            self.assertLess(rss_kb(pid), 32 * 1024)
            self.assertLess(rss_kb(pid), rss_before + 4 * 1024, "memory not given back")
        self.assertLess(self.timed_call(daemon), 1.0)
        self.assertTrue(daemon.running(), daemon.tail())


def exchange_on(connection, data):
    connection.sendall(data)
    answer = b""
    while b"</methodResponse>" not in answer:
        chunk = connection.recv(65536)
        if not chunk:
            break
        answer += chunk
    return answer.decode(errors="replace")


class Ending(unittest.TestCase):

    def test_a_signal_ends_the_daemon_by_that_signal(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGUSR1):
            with self.subTest(signal=number.name):
                daemon = Daemon(["--service-port", free_port()], testing=True)
                self.addCleanup(daemon.close)
                daemon.wait_for_port()
                daemon.wait_for_output(r"^Xmlrpc server is running\.\.\.\.\.\.$")
                daemon.process.send_signal(number)
                self.assertEqual(daemon.wait(5.0), -number, daemon.tail())
                self.assertNotIn("Signal of Class", daemon.output())

    def test_control_characters_in_names_are_printed_escaped_and_stored_as_received(self):
        daemon = Daemon(FAST + ["--service-port", free_port(), "--rtsi-port", free_port()], testing=True)
        self.addCleanup(daemon.close)
        daemon.wait_for_port()
        service = daemon.service()
        host = "10.0.0.9\nxmlRpc call config : RTSIHost: forged"
        port_name = "ttyNONE\tX\nSerial port found : /dev/ttyS0"
        self.assertEqual(service.set_config(CODE, host, port_name), 1)
        daemon.wait_for_output(r"^xmlRpc call config : RTSIHost: 10\.0\.0\.9\\nxmlRpc call config : "
                               r"RTSIHost: forgedtype: 4 portName: ttyNONE\\tX\\nSerial port found : /dev/ttyS0$")
        self.assertNotRegex(daemon.output(), r"(?m)^xmlRpc call config : RTSIHost: forged")
        self.assertNotRegex(daemon.output(), r"(?m)^Serial port found")
        # The value itself is kept as it came: the pass reports the name it looked for.
        deadline = time.monotonic() + 5.0
        while service.get_message() != "No matching serial port found : /dev/" + port_name:
            self.assertLess(time.monotonic(), deadline, service.get_message())
            time.sleep(0.02)


if __name__ == "__main__":
    unittest.main()
