"""A name server substitute: answers DNS queries over UDP (RFC 1035) for the names it is
given, as a site's name server would for the controller's name. Standard library only.

    with NameServer({"controller.example": "127.0.0.1"}) as server:   # 127.0.0.1:53, needs root
        ...
        server.queries()   # [(name, type), ...] as asked

A query for a given name and type A gets its address; for a given name and another type
(AAAA, as resolvers ask beside A) an answer without records; for any other name NXDOMAIN.
"""

import socket
import struct
import threading

TYPE_A = 1
CLASS_IN = 1


def _question(message):
    """(name, type, end of the question) of a query's first question."""
    labels, at = [], 12
    while message[at]:
        length = message[at]
        labels.append(message[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    qtype, _ = struct.unpack_from("!HH", message, at + 1)
    return ".".join(labels).lower(), qtype, at + 5


def answer(query, addresses):
    """The reply to one query message, or None for a message that is no standard query."""
    if len(query) < 17:
        return None
    ident, flags, count = struct.unpack_from("!HHH", query)
    if flags & 0xF800 or count != 1:  # a reply, or not a standard query, or several questions
        return None
    try:
        name, qtype, end = _question(query)
    except (IndexError, struct.error):
        return None
    recursion_desired = flags & 0x0100
    known = name in addresses
    records = b""
    if known and qtype == TYPE_A:
        # The name as a pointer to the question's, type A, class IN, 60 s, four bytes.
        records = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 60, 4) + socket.inet_aton(addresses[name])
    flags = 0x8000 | 0x0080 | recursion_desired | (0 if known else 3)  # QR, RA, RD as asked, NXDOMAIN
    header = struct.pack("!HHHHHH", ident, flags, 1, 1 if records else 0, 0, 0)
    return header + query[12:end] + records


class NameServer:
    """Answers on host:port in a thread of its own until stop()."""

    def __init__(self, addresses, host="127.0.0.1", port=53):
        self.addresses = {name.lower(): address for name, address in addresses.items()}
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind((host, port))
        self._socket.settimeout(0.05)
        self._asked = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                query, sender = self._socket.recvfrom(512)
            except socket.timeout:
                continue
            reply = answer(query, self.addresses)
            if reply is not None:
                with self._lock:
                    self._asked.append(_question(query)[:2])
                self._socket.sendto(reply, sender)

    def queries(self):
        with self._lock:
            return list(self._asked)

    def stop(self):
        self._stop.set()
        self._thread.join(2.0)
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
