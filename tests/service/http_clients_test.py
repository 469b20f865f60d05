"""What XML-RPC clients of other languages send beside Python's plain form, sent to the built
daemon the way they send it, and what every client reads back: a URL without a path, an
absolute target, compressed and chunked bodies, refusals it can read, and Date and charset
on every answer."""

import email.utils
import gzip
import http.client
import socket
import time
import unittest
import xmlrpc.client
import zlib

from halvorn.daemon import Daemon, free_port

DEADLINE_MS = 400
CALL = xmlrpc.client.dumps((), "get_message").encode()


def read_answer(connection):
    """Status, headers (names lower-cased) and body of the next answer on a socket."""
    reply = connection.makefile("rb")
    status = int(reply.readline().split()[1])
    headers = {}
    for line in iter(reply.readline, b"\r\n"):
        name, _, value = line.decode().partition(":")
        headers[name.strip().lower()] = value.strip()
    body = reply.read(int(headers.get("content-length", 0)))
    return status, headers, body


class Clients(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(["--service-port", free_port(), "--request-deadline-ms", DEADLINE_MS], testing=True)
        cls.daemon.wait_for_port()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def request(self, method, target, body=None, headers=None, **options):
        connection = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=5.0)
        self.addCleanup(connection.close)
        connection.request(method, target, body=body, headers=headers or {}, **options)
        answer = connection.getresponse()
        return answer, answer.read()

    def assert_dated(self, answer):
        date = email.utils.parsedate_to_datetime(answer.getheader("Date"))
        self.assertLess(abs(date.timestamp() - time.time()), 5.0, answer.getheader("Date"))

    def test_calls_in_every_form_the_clients_send(self):
        port = self.daemon.port
        xml = {"Content-Type": "text/xml"}
        chunks = [CALL[:40], CALL[40:]]
        cases = [
            ("a URL without a path", "POST", "/", CALL, xml, {}),
            ("an absolute target", "POST", "http://127.0.0.1:%d/RPC2" % port, CALL, xml, {}),
            ("a gzip body", "POST", "/RPC2", gzip.compress(CALL), dict(xml, **{"Content-Encoding": "gzip"}), {}),
            ("a deflate body", "POST", "/RPC2", zlib.compress(CALL), dict(xml, **{"Content-Encoding": "deflate"}), {}),
            ("a chunked body", "POST", "/RPC2", iter(chunks), xml, {"encode_chunked": True}),
            ("chunked, asking to continue", "POST", "/RPC2", iter(chunks),
             dict(xml, **{"Expect": "100-continue"}), {"encode_chunked": True}),
            ("application/xml", "POST", "/RPC2", CALL, {"Content-Type": "application/xml; charset=UTF-8"}, {}),
        ]
        for name, method, target, body, headers, options in cases:
            with self.subTest(case=name):
                answer, data = self.request(method, target, body, headers, **options)
                self.assertEqual(answer.status, 200, data)
                self.assertEqual(answer.getheader("Content-Type"), "text/xml; charset=utf-8")
                self.assert_dated(answer)
                self.assertEqual(xmlrpc.client.loads(data)[0], ("",))

        # Python's own client, given the bare URL, and an answer compressed for a client that
        # accepts it (Python's does, and reads it).
        bare = xmlrpc.client.ServerProxy("http://127.0.0.1:%d" % port)
        self.addCleanup(bare("close"))
        types = bare.get_sensor_types()
        self.assertEqual(types[-1]["code"], -1)
        self.assertEqual(bare.get_message(), "")
        answer, data = self.request("POST", "/RPC2", xmlrpc.client.dumps((), "get_sensor_types").encode(),
                                    {"Content-Type": "text/xml", "Accept-Encoding": "gzip"})
        self.assertEqual(answer.getheader("Content-Encoding"), "gzip")
        self.assertEqual(xmlrpc.client.loads(gzip.decompress(data))[0][0], types)

    def test_refusals_a_client_can_read(self):
        answer, data = self.request("GET", "/RPC2")
        self.assertEqual((answer.status, answer.getheader("Allow")), (405, "POST, OPTIONS"))
        self.assert_dated(answer)

        # A body over the limit, sent whole without asking first: the answer is read, no reset.
        answer, data = self.request("POST", "/RPC2", b"<" * (1 << 20), {"Content-Type": "text/xml"})
        self.assertEqual(answer.status, 413, data)
        self.assertIn(b"65536 bytes", data)
        # A small body that inflates past the limit.
        answer, data = self.request("POST", "/RPC2", gzip.compress(b" " * (8 << 20)),
                                    {"Content-Type": "text/xml", "Content-Encoding": "gzip"})
        self.assertEqual(answer.status, 413, data)
        self.assertIn(b"uncompressed", data)
        answer, data = self.request("POST", "/RPC2", CALL, {"Content-Type": "text/xml", "Content-Encoding": "br"})
        self.assertEqual(answer.status, 415, data)

        # A request that does not arrive whole by its deadline is answered, then closed.
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=5.0) as slow:
            slow.sendall(b"POST /RPC2 HTTP/1.1\r\nContent-Length: 100\r\n\r\n<methodCall>")
            began = time.monotonic()
            status, headers, data = read_answer(slow)
            self.assertEqual(status, 408, data)
            self.assertIn("date", headers)
            self.assertEqual(headers["connection"], "close")
            self.assertEqual(slow.recv(10), b"")
            self.assertLess(time.monotonic() - began, DEADLINE_MS / 1000 + 2.0)
        self.assertTrue(self.daemon.running(), self.daemon.tail())


if __name__ == "__main__":
    unittest.main()
