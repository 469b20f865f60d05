"""Stand-in for the robot controller's RTSI server, for tests, demos and benchmarks.

Serves the server side of the real-time data interface (halvorn.controller.wire) on a loopback
address. It answers version checks, controller version queries, output and input
subscriptions, start and pause, records text messages, streams output data packages after a
start, and records and decodes every package it receives. Fault switches make it misbehave in
chosen ways.

Written from the wire description only; it shares no code with the daemon.

    with ControllerSubstitute(port=0, refuse_start=True) as controller:
        ... connect to controller.port ...
        controller.wait_for(lambda: controller.inputs(), timeout=5)

tools/rtsi_controller.py runs one from the command line.
"""

import collections
import select
import socket
import struct
import threading
import time
from collections import namedtuple

from halvorn.controller.wire import (CMD_CONTROLLER_VERSION, CMD_DATA_PACKAGE, CMD_INPUT_SUBSCRIBE,
                                     CMD_OUTPUT_SUBSCRIBE, CMD_PAUSE, CMD_START, CMD_TEXT_MESSAGE,
                                     CMD_VERSION_CHECK, DEFAULT_PORT, FIXED_REPLIES, HEADER, KNOWN_ITEMS,
                                     PROTOCOL_VERSION, TYPE_FORMATS, decode_value, encode_value, frame,
                                     split_names, text_message_body, type_width)

# Fault switches: name -> (default, command-line type, help). Constructor keywords and command
# line flags (--refuse-version, --texts-before-reply N, ...) both come from this table.
FAULTS = {
    "refuse_version": (False, bool, "answer every version check with 0 (refused)"),
    "refuse_start": (False, bool, "answer every start request with 0 (refused)"),
    "texts_before_reply": (0, int, "send N text messages (command 77) before each reply"),
    "bad_header": (None, int, "send a header whose size field is this value (0, 1 or 2) instead of each reply"),
    "oversized_reply": (False, bool, "make each fixed-size reply one byte longer (e.g. a 5-byte version reply)"),
    "close_after": (None, int, "close each connection after it has been sent N packages"),
    "close_mid_package": (False, bool, "at that close, first send the header and half the body of the next package"),
    "delay_version": (0.0, float, "wait this many seconds before each version check reply (a slow or steered controller)"),
    "in_use": (None, str, "answer IN_USE as the type of these comma-separated items (another client writes them)"),
    "not_found": (None, str, "answer NOT_FOUND as the type of these comma-separated items"),
    "recipe_ids_from_zero": (False, bool, "number each connection's recipes from 0 instead of 1"),
    "input_recipe_id": (None, int, "answer every input subscription with this recipe id (e.g. 255)"),
    "bare_subscribe_reply": (False, bool, "answer subscriptions with the recipe id alone, no type names"),
    "short_data": (0, int, "send every output data package N bytes short (its size field says so)"),
    "read_every_ms": (0.0, float, "take in what a client sent only once every this many ms (a controller that "
                                  "reads once per control cycle; its kernel acknowledges only then)"),
    "stop_reading": (False, bool, "take in nothing more from the clients (their bytes fill the receive buffer)"),
}

Received = namedtuple("Received", "time conn command body")
InputData = namedtuple("InputData", "time conn recipe_id values complete")
TextMessage = namedtuple("TextMessage", "time conn message source type")
Subscription = namedtuple("Subscription", "time conn kind recipe_id names types frequency")


class _Closed(Exception):
    """The connection is being closed on purpose (a fault switch)."""


class _Connection:
    def __init__(self, conn_id, sock, address):
        self.id = conn_id
        self.sock = sock
        self.address = address
        self.pending = bytearray()
        self.recipes = {}  # recipe id -> Subscription
        self.next_recipe_id = 1
        self.from_zero = None  # fixed at the first subscription (recipe_ids_from_zero)
        self.output = None  # the latest output Subscription
        self.streaming = False
        self.next_due = 0.0
        self.sent = 0
        self.dropped = False


class ControllerSubstitute:
    """A controller's RTSI server on a loopback address, one thread per client connection."""

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, controller_version=(1, 2, 3, 4), outputs=None,
                 items=None, on_event=None, history=None, **faults):
        """history: keep only the latest N records of each kind (received packages, inputs, text
        messages, subscriptions), so long runs stay bounded; None (the default) keeps all."""
        unknown = set(faults) - set(FAULTS)
        if unknown:
            raise TypeError("unknown fault switches: %s" % ", ".join(sorted(unknown)))
        self.host = host
        self.requested_port = port
        self.port = None
        self.controller_version = tuple(controller_version)
        self._faults = {name: faults.get(name, entry[0]) for name, entry in FAULTS.items()}
        self._items = dict(KNOWN_ITEMS)
        self._items.update(items or {})
        self._outputs = {}
        self._on_event = on_event
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        if history is not None and history < 1:
            raise ValueError("history must be at least 1")
        records = (lambda: collections.deque(maxlen=history)) if history is not None else list
        self._received = records()
        self._inputs = records()
        self._texts = records()
        self._subscriptions = records()
        self._connections = {}
        self._accepted = 0
        self._data_sent = 0
        self._stopping = threading.Event()
        self._listener = None
        self._accept_thread = None
        self._client_threads = []
        if outputs:
            self.set_outputs(outputs)

    # ----- life cycle

    def start(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind((self.host, self.requested_port))
            listener.listen(16)
        except OSError:
            listener.close()
            raise
        self._listener = listener
        self.port = listener.getsockname()[1]
        self._accept_thread = threading.Thread(target=self._accept_loop, name="rtsi-accept", daemon=True)
        self._accept_thread.start()
        return self

    def stop(self, timeout=2.0):
        """Closes the listener and every client connection and joins the threads (bounded)."""
        self._stopping.set()
        if self._accept_thread is not None:
            self._accept_thread.join(timeout)
        if self._listener is not None:
            self._listener.close()
            self._listener = None
        self.drop_clients()
        with self._lock:
            threads = list(self._client_threads)
        deadline = time.monotonic() + timeout
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ----- settings, changeable at any time

    def set_outputs(self, values):
        """Values streamed for output items, e.g. {"actual_TCP_force": [1, 2, 3, 4, 5, 6]}."""
        with self._lock:
            for name, value in values.items():
                self._outputs[name] = list(value) if isinstance(value, (list, tuple)) else value

    def set_faults(self, **faults):
        unknown = set(faults) - set(FAULTS)
        if unknown:
            raise TypeError("unknown fault switches: %s" % ", ".join(sorted(unknown)))
        with self._lock:
            self._faults.update(faults)

    def drop_clients(self):
        """Closes every client connection at once, without a goodbye."""
        with self._lock:
            connections = list(self._connections.values())
        for connection in connections:
            connection.dropped = True
            try:
                connection.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # ----- what was seen (copies, safe from any thread)

    @property
    def connections_accepted(self):
        with self._lock:
            return self._accepted

    def open_connections(self):
        with self._lock:
            return len(self._connections)

    def received(self, command=None):
        """Every package received: (time, conn, command, body), time from time.monotonic()."""
        with self._lock:
            return [r for r in self._received if command is None or r.command == command]

    def inputs(self):
        """Decoded input data packages: (time, conn, recipe_id, {name: value}, complete)."""
        with self._lock:
            return list(self._inputs)

    def input_values(self, name="external_force_torque"):
        """(time, conn, value) of every received input data package that carried the item."""
        with self._lock:
            return [(i.time, i.conn, i.values[name]) for i in self._inputs if name in i.values]

    def text_messages(self):
        with self._lock:
            return list(self._texts)

    def subscriptions(self):
        with self._lock:
            return list(self._subscriptions)

    def data_packages_sent(self):
        with self._lock:
            return self._data_sent

    def wait_for(self, predicate, timeout):
        """Waits until predicate() is true (it may call the accessors); returns its last result."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                result = predicate()
                remaining = deadline - time.monotonic()
                if result or remaining <= 0:
                    return result
                self._changed.wait(min(remaining, 0.1))

    def wait_for_inputs(self, count, timeout, name="external_force_torque"):
        self.wait_for(lambda: len(self.input_values(name)) >= count, timeout)
        return self.input_values(name)

    def wait_for_connections(self, count, timeout):
        return self.wait_for(lambda: self.connections_accepted >= count, timeout)

    # ----- serving

    def _event(self, text):
        if self._on_event is not None:
            self._on_event(text)

    def _note(self, records, record):
        with self._changed:
            records.append(record)
            self._changed.notify_all()

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                readable, _, _ = select.select([self._listener], [], [], 0.05)
                if not readable:
                    continue
                sock, address = self._listener.accept()
            except OSError:
                continue
            with self._changed:
                self._accepted += 1
                connection = _Connection(self._accepted, sock, address)
                self._connections[connection.id] = connection
                thread = threading.Thread(target=self._serve, args=(connection,), name="rtsi-client-%d" % connection.id,
                                          daemon=True)
                self._client_threads.append(thread)
                self._changed.notify_all()
            self._event("connect conn=%d from=%s:%d" % (connection.id, address[0], address[1]))
            thread.start()

    def _serve(self, connection):
        sock = connection.sock
        try:
            sock.settimeout(2.0)
            if self._fault("close_after") == 0 and not self._fault("close_mid_package"):
                raise _Closed()
            next_read = time.monotonic()
            while not self._stopping.is_set() and not connection.dropped:
                now = time.monotonic()
                pace = self._fault("read_every_ms") / 1000.0
                holding = self._fault("stop_reading")
                wait = 0.05
                if connection.streaming:
                    wait = max(0.0, min(wait, connection.next_due - now))
                if pace > 0:
                    wait = max(0.0, min(wait, next_read - now))
                # Paced or held, the client's bytes wait in the socket until the next read.
                watched = [] if holding or (pace > 0 and now < next_read) else [sock]
                readable, _, _ = select.select(watched, [], [], wait)
                if pace > 0 and not holding and time.monotonic() >= next_read:
                    next_read += pace
                    if next_read < time.monotonic():
                        next_read = time.monotonic() + pace  # fell behind: no burst of reads
                    readable, _, _ = select.select([sock], [], [], 0)
                if readable:
                    data = sock.recv(1 << 20)  # all that waits, as a controller's read per cycle takes
                    if not data:
                        break
                    connection.pending += data
                    self._handle_pending(connection)
                if connection.streaming and time.monotonic() >= connection.next_due:
                    self._stream_one(connection)
        except (_Closed, OSError, ValueError):
            pass
        finally:
            self._close(connection)

    def _close(self, connection):
        sock = connection.sock
        try:
            # A FIN rather than a reset: read what the client sent before closing.
            sock.shutdown(socket.SHUT_WR)
            sock.setblocking(False)
            while sock.recv(65536):
                pass
        except OSError:
            pass
        sock.close()
        with self._changed:
            self._connections.pop(connection.id, None)
            self._changed.notify_all()
        self._event("disconnect conn=%d" % connection.id)

    def _fault(self, name):
        with self._lock:
            return self._faults[name]

    def _handle_pending(self, connection):
        while len(connection.pending) >= HEADER.size:
            size, command = HEADER.unpack_from(connection.pending)
            if size < HEADER.size:
                raise _Closed()  # a broken client stream: nothing more can be framed
            if len(connection.pending) < size:
                return
            body = bytes(connection.pending[HEADER.size:size])
            del connection.pending[:size]
            self._note(self._received, Received(time.monotonic(), connection.id, command, body))
            self._handle(connection, command, body)

    def _handle(self, connection, command, body):
        if command == CMD_VERSION_CHECK:
            delay = self._fault("delay_version")
            if delay:
                self._stopping.wait(delay)
            requested = struct.unpack(">H", body[:2])[0] if len(body) >= 2 else None
            accepted = requested == PROTOCOL_VERSION and not self._fault("refuse_version")
            self._reply(connection, command, bytes([1 if accepted else 0]))
        elif command == CMD_CONTROLLER_VERSION:
            self._reply(connection, command, struct.pack(">4I", *self.controller_version))
        elif command in (CMD_OUTPUT_SUBSCRIBE, CMD_INPUT_SUBSCRIBE):
            self._subscribe(connection, command, body)
        elif command == CMD_START:
            accepted = not self._fault("refuse_start")
            self._reply(connection, command, bytes([1 if accepted else 0]))
            output = connection.output
            if accepted and output is not None and output.frequency > 0:
                connection.streaming = True
                connection.next_due = time.monotonic()
        elif command == CMD_PAUSE:
            connection.streaming = False
            self._reply(connection, command, b"\x01")
        elif command == CMD_TEXT_MESSAGE:
            self._text_message(connection, body)
        elif command == CMD_DATA_PACKAGE:
            self._input_data(connection, body)

    def _subscribe(self, connection, command, body):
        frequency = None
        if command == CMD_OUTPUT_SUBSCRIBE:
            frequency = struct.unpack(">d", body[:8])[0] if len(body) >= 8 else 0.0
            body = body[8:]
        names = split_names(body.decode("utf-8", "replace"))
        in_use = split_names(self._fault("in_use") or "")
        not_found = split_names(self._fault("not_found") or "")
        types = ["IN_USE" if name in in_use else "NOT_FOUND" if name in not_found
                 else self._items.get(name, "NOT_FOUND") for name in names]
        if connection.from_zero is None:
            connection.from_zero = bool(self._fault("recipe_ids_from_zero"))
            connection.next_recipe_id = 0 if connection.from_zero else 1
        recipe_id = connection.next_recipe_id
        # Ids 1 to 255, or 0 to 254 when numbered from 0.
        connection.next_recipe_id = (recipe_id + 1) % 255 if connection.from_zero else recipe_id % 255 + 1
        forced = self._fault("input_recipe_id")
        if command == CMD_INPUT_SUBSCRIBE and forced is not None:
            recipe_id = forced
        kind = "output" if command == CMD_OUTPUT_SUBSCRIBE else "input"
        subscription = Subscription(time.monotonic(), connection.id, kind, recipe_id, names, types, frequency)
        connection.recipes[recipe_id] = subscription
        if kind == "output":
            connection.output = subscription
        self._note(self._subscriptions, subscription)
        self._event("subscribe %s conn=%d recipe=%d names=%s types=%s%s" % (
            kind, connection.id, recipe_id, ",".join(names), ",".join(types),
            "" if frequency is None else " frequency=%g" % frequency))
        type_text = b"" if self._fault("bare_subscribe_reply") else ",".join(types).encode()
        self._reply(connection, command, bytes([recipe_id]) + type_text)

    def _text_message(self, connection, body):
        try:
            length = body[0]
            message = body[1:1 + length].decode("utf-8", "replace")
            source_length = body[1 + length]
            source = body[2 + length:2 + length + source_length].decode("utf-8", "replace")
            message_type = body[2 + length + source_length]
        except IndexError:
            message, source, message_type = None, None, None
        self._note(self._texts, TextMessage(time.monotonic(), connection.id, message, source, message_type))
        self._event("text conn=%d source=%s type=%s message=%s" % (connection.id, source, message_type, message))

    def _input_data(self, connection, body):
        if not body:
            return
        recipe_id = body[0]
        recipe = connection.recipes.get(recipe_id)
        values = {}
        position = 1
        complete = recipe is not None and recipe.kind == "input"
        if complete:
            for name, type_name in zip(recipe.names, recipe.types):
                width = type_width(type_name)
                if width == 0:
                    continue
                if position + width > len(body):
                    complete = False
                    break
                values[name] = decode_value(type_name, body[position:position + width])
                position += width
            complete = complete and position == len(body)
        record = InputData(time.monotonic(), connection.id, recipe_id, values, complete)
        self._note(self._inputs, record)
        self._event("input conn=%d recipe=%d %s%s" % (
            connection.id, recipe_id,
            " ".join("%s=%s" % (n, ",".join("%g" % x for x in (v if isinstance(v, list) else [v])))
                     for n, v in values.items()),
            "" if complete else " incomplete"))

    def _stream_one(self, connection):
        output = connection.output
        period = 1.0 / output.frequency
        with self._lock:
            payload = b"".join(encode_value(t, self._outputs.get(n, 0)) for n, t in zip(output.names, output.types)
                               if t in TYPE_FORMATS)
            cut = self._fault("short_data")
            if cut:
                payload = payload[:max(0, len(payload) - cut)]
        self._send(connection, frame(CMD_DATA_PACKAGE, bytes([output.recipe_id]) + payload))
        with self._lock:
            self._data_sent += 1
        now = time.monotonic()
        connection.next_due += period
        if connection.next_due < now:
            connection.next_due = now + period  # fell behind: no burst to catch up

    def _reply(self, connection, command, body):
        for i in range(self._fault("texts_before_reply")):
            self._send(connection, frame(CMD_TEXT_MESSAGE, text_message_body("notice %d" % i, "controller", 2)))
        bad_size = self._fault("bad_header")
        if bad_size is not None:
            self._send(connection, HEADER.pack(bad_size, command))
            return
        if self._fault("oversized_reply") and command in FIXED_REPLIES:
            body += b"\x00"
        self._send(connection, frame(command, body))

    def _send(self, connection, package):
        close_after = self._fault("close_after")
        mid = self._fault("close_mid_package")
        if mid and connection.sent >= (close_after or 0):
            cut = HEADER.size + (len(package) - HEADER.size) // 2
            connection.sock.sendall(package[:cut])
            raise _Closed()
        connection.sock.sendall(package)
        connection.sent += 1
        if close_after is not None and not mid and connection.sent >= close_after:
            raise _Closed()

