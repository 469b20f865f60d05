"""A name server for the process tests: UDP on a loopback address, answering A queries for the
names it is given (every other name does not exist), or swallowing every query. It records
each query (name, type, the port it came from). Written from RFC 1035, sharing nothing with
the daemon's resolver."""

import socket
import struct
import threading


class NameServer:
    def __init__(self, address, port=53, answers=None):
        """answers: {name: "a.b.c.d"}; None: silent, every query swallowed."""
        self.answers = None if answers is None else {k.lower(): v for k, v in answers.items()}
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind((address, port))
        self._socket.settimeout(0.05)
        self._lock = threading.Lock()
        self._queries = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join(2.0)
        self._socket.close()

    def queries(self):
        """(name, type, source port) of every query so far."""
        with self._lock:
            return list(self._queries)

    def _serve(self):
        while not self._stop.is_set():
            try:
                query, sender = self._socket.recvfrom(512)
            except socket.timeout:
                continue
            parsed = self._question(query)
            if parsed is None:
                continue
            name, qtype, question_end = parsed
            with self._lock:
                self._queries.append((name, qtype, sender[1]))
            if self.answers is None:
                continue
            self._socket.sendto(self._reply(query, name, qtype, question_end), sender)

    @staticmethod
    def _question(query):
        if len(query) < 12:
            return None
        labels, at = [], 12
        while at < len(query) and query[at] != 0:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        if at + 5 > len(query):
            return None
        qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
        return ".".join(labels).lower(), qtype, at + 5

    def _reply(self, query, name, qtype, question_end):
        address = self.answers.get(name)
        records = b""
        code = 3  # no such name
        if address is not None:
            code = 0
            if qtype == 1:
                records = struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
        header = query[:2] + struct.pack(">HHHHH", 0x8180 | code, 1, 1 if records else 0, 0, 0)
        return header + query[12:question_end] + records
