#!/usr/bin/python3
"""Load and hostile traffic for the daemon's service, for tests and benchmarks. Loopback only,
every loop bounded in time. Standard library only.

    python3 tools/service_load.py flood --port 4664 --seconds 5      bare connects, as fast as one process can
    python3 tools/service_load.py mix --port 4664 --seconds 600      hostile requests of every kind, one after another
    python3 tools/service_load.py poll --port 4664 --seconds 5       a front end calling every 100 ms
    python3 tools/service_load.py ask --port 4664 --seconds 5        8 clients asking get_recent_values(0) in a loop
    python3 tools/service_load.py pipeline --port 4664 --seconds 5   60 clients pipelining 2 gzip multicalls of 371 get_serial_ports
    python3 tools/service_load.py dribble --port 4664 --seconds 5    connections that make one call, then dribble a header
    python3 tools/service_load.py console --port 4664 --consoles 5   web consoles, as the page polls (--pattern)

Each prints one line of JSON with its counts when it ends.
"""

import argparse
import gzip
import http.client
import json
import random
import socket
import struct
import sys
import threading
import time
import xmlrpc.client


def _call(method, *params):
    return xmlrpc.client.dumps(params, method).encode()


def post(body, headers=b"Content-Type: text/xml\r\n", target=b"/RPC2"):
    return (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: %d\r\n\r\n"
            % (target, headers, len(body)) + body)


def _laughs(levels=9):
    entities = "".join('<!ENTITY l%d "%s">' % (i, ("&l%d;" % (i - 1)) * 10) for i in range(1, levels + 1))
    return ('<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE m [<!ENTITY l0 "ha">' + entities +
            ']><methodCall><methodName>get_message</methodName><params><param><value><string>&l%d;'
            '</string></value></param></params></methodCall>' % levels)


def _multicall(count):
    calls = [{"methodName": "get_recent_values", "params": [0]}] * count
    return _call("system.multicall", calls)


def hostile_requests():
    """(name, bytes) of every kind of hostile request the service must answer cheaply."""
    many = _multicall(200)
    bomb = gzip.compress(b" " * (32 << 20), 9)
    return [
        ("multicall of 200 get_recent_values(0)", post(many)),
        ("multicall of 50 get_recent_values(0)", post(_multicall(50))),
        ("get_recent_values(0)", post(_call("get_recent_values", 0))),
        ("entities in UTF-16", post(_laughs().encode("utf-16"))),
        ("a 65000-byte method name", post(_call("m" * 65000))),
        ("compression bomb", post(bomb, b"Content-Type: text/xml\r\nContent-Encoding: gzip\r\n")),
        ("oversized body", post(b"<" * (1 << 20))),
        ("oversized chunked body", b"POST /RPC2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         + b"8000\r\n" + b"<" * 0x8000 + b"\r\n" + b"8000\r\n" + b"<" * 0x8000 + b"\r\n" + b"10\r\n" + b"<" * 16),
        ("deep nesting", post(("<methodCall><methodName>x</methodName><params><param><value>"
                               + "<array><data><value>" * 3000).encode())),
        ("garbage", b"\x00\xff\x1b[2J" * 2000 + b"\r\n\r\n"),
        ("endless header", b"POST /RPC2 HTTP/1.1\r\nX: " + b"x" * 20000),
        ("get_diagnostics", post(_call("get_diagnostics"))),
        ("metrics", b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        ("page", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n"),
    ]


def exchange(port, data, timeout=5.0):
    """Sends data, reads until the server closes or one whole answer has come; the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        try:
            connection.sendall(data)
        except OSError:
            pass  # refused in mid-send: the answer, if any, is still readable
        answer = b""
        try:
            while True:
                chunk = connection.recv(1 << 16)
                if not chunk:
                    break
                answer += chunk
                head, separator, rest = answer.partition(b"\r\n\r\n")
                if separator and b"\r\ncontent-length:" in head.lower():
                    length = int(head.lower().split(b"\r\ncontent-length:")[1].split(b"\r\n")[0])
                    if len(rest) >= length:
                        break
        except OSError:
            pass
        return answer


def flood(port, seconds):
    """Bare connects, each ended at once by a reset (so no port waits in TIME_WAIT)."""
    count = failed = 0
    end = time.monotonic() + seconds
    linger = struct.pack("ii", 1, 0)
    while time.monotonic() < end:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        try:
            s.connect(("127.0.0.1", port))
            count += 1
        except OSError:
            failed += 1
        finally:
            s.close()
    return {"connects": count, "failed": failed, "per_s": round(count / seconds)}


def poll(port, seconds, interval=0.1, fresh=False):
    """A front end: get_message every `interval` on one kept-alive connection, as xmlrpc.client
    keeps it (fresh: a new connection for every call); counts calls and failures, and the
    answer times (median, p99, slowest)."""
    proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port)
    calls = failed = 0
    slowest = 0.0
    times = []
    errors = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.monotonic()
        try:
            proxy.get_message()
            calls += 1
        except (OSError, xmlrpc.client.Error, http.client.HTTPException) as error:
            failed += 1
            errors.append(repr(error))
        if fresh:
            proxy("close")()
        took = time.monotonic() - began
        times.append(took)
        slowest = max(slowest, took)
        time.sleep(max(0.0, interval - took))
    proxy("close")()
    times.sort()
    middle = times[len(times) // 2] if times else 0.0
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] if times else 0.0
    return {"calls": calls, "failed": failed, "median_ms": round(middle * 1000, 3), "p99_ms": round(p99 * 1000, 3),
            "slowest_s": round(slowest, 4), "errors": errors[:5]}


class BrowserConnection:
    """One kept-alive connection that sends what Chromium sends with the console's fetch calls
    (same-origin POST: Origin, fetch metadata, gzip accepted) and reads the answers."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        self.headers = {
            "Host": "127.0.0.1:%d" % port, "Origin": "http://127.0.0.1:%d" % port, "Content-Type": "text/xml",
            "Accept": "*/*", "Accept-Encoding": "gzip, deflate, br", "Accept-Language": "en-US,en;q=0.9",
            "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty",
            "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                          "HeadlessChrome/120.0.0.0 Safari/537.36"}

    def call(self, method, *params):
        self.connection.request("POST", "/RPC2", _call(method, *params), self.headers)
        answer = self.connection.getresponse()
        body = answer.read()
        if answer.getheader("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        return xmlrpc.client.loads(body)[0][0]

    def multicall(self, calls):
        return [r[0] for r in self.call("system.multicall", [{"methodName": m, "params": list(p)} for m, p in calls])]

    def close(self):
        self.connection.close()


STATUS_CALLS = [("get_message", ()), ("get_diagnostics", ()), ("get_actual_TCP_force", ()), ("get_ft_raw_wrench", ())]


def _every(end, interval, step):
    """Calls step() until `end`, each call `interval` after the answer before, as the page's
    setTimeout does; returns how many."""
    calls = 0
    while time.monotonic() < end:
        step()
        calls += 1
        time.sleep(interval)
    return calls


def console_separate(port, end):
    """The console as it polled before: get_recent_values every 40 ms on one connection and a
    multicall of the four status calls every 250 ms on another."""
    recent, status = BrowserConnection(port), BrowserConnection(port)
    since = [recent.call("get_recent_values", -1)["next"]]

    def values():
        since[0] = recent.call("get_recent_values", since[0])["next"]
    counts = []
    slow = threading.Thread(target=lambda: counts.append(_every(end, 0.25, lambda: status.multicall(STATUS_CALLS))))
    slow.start()
    calls = _every(end, 0.04, values)
    slow.join(30)
    recent.close()
    status.close()
    return calls + sum(counts)


def console_batched(port, end):
    """The console as it polls now (console.js): 300 ms after each answer one multicall of
    get_recent_rows and the four status calls."""
    connection = BrowserConnection(port)
    since = [connection.call("get_recent_values", -1)["next"]]

    def poll_once():
        since[0] = connection.multicall([("get_recent_rows", (since[0],))] + STATUS_CALLS)[0]["next"]
    calls = _every(end, 0.3, poll_once)
    connection.close()
    return calls


CONSOLE_PATTERNS = {"separate": console_separate, "batched": console_batched}


def consoles(port, seconds, count=1, pattern="batched"):
    """`count` consoles polling as `pattern` for `seconds`; the requests they made."""
    end = time.monotonic() + seconds
    made = [0] * count

    def one(index):
        made[index] = CONSOLE_PATTERNS[pattern](port, end)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(seconds + 30)
    return {"requests": sum(made), "per_s": round(sum(made) / seconds, 1)}


def ask(port, seconds, clients=8):
    """Clients that each ask for all the packages they can get, in a loop."""
    end = time.monotonic() + seconds
    counts = [0] * clients

    def asking(index):
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port)
        while time.monotonic() < end:
            proxy.get_recent_values(0)
            counts[index] += 1
        proxy("close")()
    threads = [threading.Thread(target=asking, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(seconds + 30)
    return {"calls": sum(counts)}


def compact_multicall(method, count):
    """A system.multicall of `count` calls of `method` without parameters, written as tightly
    as XML-RPC allows, so that the most calls fit into what one request may hold."""
    one = ("<value><struct><member><name>methodName</name><value>%s</value></member><member>"
           "<name>params</name><value><array><data/></array></value></member></struct></value>" % method)
    return ('<?xml version="1.0"?><methodCall><methodName>system.multicall</methodName><params><param>'
            '<value><array><data>%s</data></array></value></param></params></methodCall>' % (one * count)).encode()


def gzip_multicall(method, count, accept_gzip=False):
    """A POST of a gzip-compressed system.multicall of `count` calls of `method`."""
    packed = gzip.compress(compact_multicall(method, count), 9)
    headers = b"Content-Type: text/xml\r\nContent-Encoding: gzip\r\n"
    return post(packed, headers + (b"Accept-Encoding: gzip\r\n" if accept_gzip else b""))


def read_answer(connection):
    """One whole answer (by its Content-Length) from a blocking socket; None when it closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(head.lower().split(b"\r\ncontent-length:")[1].split(b"\r\n")[0])
    while len(body) < length:
        chunk = connection.recv(65536)
        if not chunk:
            return None
        body += chunk
    if len(body) > length:
        raise ValueError("more than one answer came for one request")
    return head + b"\r\n\r\n" + body


def pipeline(port, seconds, clients=60, depth=2, calls=371, method="get_serial_ports", source="127.0.0.1"):
    """Clients that each send `depth` gzip multicalls of `calls` calls at once and read the
    answers, again and again: the most work for the service that the fewest bytes can ask.
    They connect from `source`."""
    request = gzip_multicall(method, calls) * depth
    end = time.monotonic() + seconds
    answered = [0] * clients
    failed = [0] * clients

    def client(index):
        while time.monotonic() < end:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=60.0,
                                              source_address=(source, 0)) as connection:
                    while time.monotonic() < end:
                        connection.sendall(request)
                        for _ in range(depth):
                            if read_answer(connection) is None:
                                raise ConnectionError("closed")
                            answered[index] += 1
            except (OSError, ValueError):
                failed[index] += 1
                time.sleep(0.05)
    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(seconds + 90)
    return {"answers": sum(answered), "dropped_connections": sum(failed),
            "request_bytes": len(request) // depth}


def slow_readers(port, clients, depth=3, calls=360, method="get_sensor_types", receive_buffer=1024,
                 sources=("127.0.0.1",)):
    """Clients with a small receive buffer that send `depth` gzip multicalls of `calls` calls
    each (360 get_sensor_types: about 1.5 MB of answer) and never read: the service is left
    holding whatever answers it made. They connect from the `sources` in turn. Returns their
    sockets; the caller closes them."""
    request = gzip_multicall(method, calls) * depth
    sockets = []
    for index in range(clients):
        connection = socket.socket()
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        connection.settimeout(10.0)
        connection.bind((sources[index % len(sources)], 0))
        connection.connect(("127.0.0.1", port))
        connection.sendall(request)
        sockets.append(connection)
    return sockets


def dribble(port, seconds, source="127.0.0.1", most_open=400):
    """Connections opened as fast as one thread can that each make one call, read its answer,
    and then send the start of a request and one header line a second for as long as they are
    left open: every one of them has been served once, and then holds its place doing nothing."""
    end = time.monotonic() + seconds
    opened = served = 0
    holding = []
    started = b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    call = post(_call("get_message"))
    next_drip = time.monotonic() + 1.0
    while time.monotonic() < end:
        connection = socket.socket()
        try:
            connection.bind((source, 0))
            connection.settimeout(2.0)
            connection.connect(("127.0.0.1", port))
            opened += 1
            connection.sendall(call)
            if read_answer(connection) is not None:
                served += 1
            connection.sendall(started)
            connection.setblocking(False)
            holding.append(connection)
        except (OSError, ValueError):
            connection.close()
        if len(holding) > most_open:
            holding.pop(0).close()
        if time.monotonic() >= next_drip:
            next_drip += 1.0
            for held in list(holding):
                try:
                    held.send(b"X-Drip: 1\r\n")
                except OSError:
                    holding.remove(held)
                    held.close()
    for held in holding:
        held.close()
    return {"opened": opened, "served": served}


def mix(port, seconds, seed=1):
    """Hostile requests of every kind in random order, with bursts of bare connects and slow
    drips among them, for `seconds`; counts per kind."""
    rng = random.Random(seed)
    requests = hostile_requests()
    counts = {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pick = rng.random()
        if pick < 0.1:
            name = "burst of 200 bare connects"
            flood_until = time.monotonic() + 0.05
            while time.monotonic() < flood_until:
                flood(port, 0.01)
        elif pick < 0.15:
            name = "slow drip"
            with socket.create_connection(("127.0.0.1", port), timeout=5.0) as s:
                s.sendall(b"POST /RPC2 HTTP/1.1\r\nContent-Length: 500\r\n\r\n<methodCall>")
                time.sleep(0.05)
        else:
            name, data = rng.choice(requests)
            exchange(port, data)
        counts[name] = counts.get(name, 0) + 1
    return {"requests": sum(counts.values()), "by_kind": counts}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=("flood", "mix", "poll", "ask", "pipeline", "dribble", "console"))
    parser.add_argument("--port", type=int, default=4664)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--interval", type=float, default=0.1, help="poll: seconds between calls")
    parser.add_argument("--fresh", action="store_true", help="poll: a new connection for every call")
    parser.add_argument("--consoles", type=int, default=1, help="console: how many")
    parser.add_argument("--pattern", choices=sorted(CONSOLE_PATTERNS), default="batched",
                        help="console: how the page polls (separate: the page before it batched its calls)")
    parser.add_argument("--source", default="127.0.0.1", help="dribble, pipeline: the address it connects from")
    args = parser.parse_args(argv)
    if args.what == "poll":
        result = poll(args.port, args.seconds, args.interval, args.fresh)
    elif args.what == "dribble":
        result = dribble(args.port, args.seconds, args.source)
    elif args.what == "pipeline":
        result = pipeline(args.port, args.seconds, source=args.source)
    elif args.what == "console":
        result = consoles(args.port, args.seconds, args.consoles, args.pattern)
    else:
        result = {"flood": flood, "mix": mix, "ask": ask}[args.what](args.port, args.seconds)
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
