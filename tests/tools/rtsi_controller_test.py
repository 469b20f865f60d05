"""Self-test of the RTSI controller substitute's framing, driven by raw client sockets."""

import os
import queue
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

TOOLS = os.environ.get("HALVORN_TOOLS") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
from halvorn.controller.substitute import ControllerSubstitute

VERSION_CHECK = bytes.fromhex("0005560001")
NAMES = b"actual_TCP_force,ft_raw_wrench"
OUTPUT_SUBSCRIBE = struct.pack(">HBd", 11 + len(NAMES), 79, 250.0) + NAMES
INPUT_SUBSCRIBE = struct.pack(">HB", 3 + 21, 73) + b"external_force_torque"


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_package(sock):
    header = recv_exact(sock, 3)
    if len(header) < 3:
        return None
    size, command = struct.unpack(">HB", header)
    return size, command, recv_exact(sock, max(0, size - 3))


class SubstituteCase(unittest.TestCase):
    def start_controller(self, **kwargs):
        controller = ControllerSubstitute("127.0.0.1", 0, **kwargs).start()
        self.addCleanup(controller.stop)
        return controller

    def client(self, controller):
        sock = socket.create_connection(("127.0.0.1", controller.port), timeout=5)
        self.addCleanup(sock.close)
        return sock


class FramingTest(SubstituteCase):
    def test_version_check_and_controller_version(self):
        controller = self.start_controller(controller_version=(5, 6, 7, 8))
        sock = self.client(controller)
        sock.sendall(VERSION_CHECK)
        self.assertEqual(recv_exact(sock, 4), bytes.fromhex("00045601"))
        sock.sendall(bytes.fromhex("000376"))
        self.assertEqual(recv_exact(sock, 19), bytes.fromhex("001376") + struct.pack(">4I", 5, 6, 7, 8))
        # Any other protocol version is refused.
        sock.sendall(bytes.fromhex("0005560002"))
        self.assertEqual(recv_exact(sock, 4), bytes.fromhex("00045600"))

    def test_subscriptions_answer_types_and_number_recipes_per_connection(self):
        controller = self.start_controller()
        sock = self.client(controller)
        sock.sendall(OUTPUT_SUBSCRIBE)
        self.assertEqual(read_package(sock), (21, 79, b"\x01VECTOR6D,VECTOR6D"))
        sock.sendall(INPUT_SUBSCRIBE)
        self.assertEqual(read_package(sock), (12, 73, b"\x02VECTOR6D"))
        sock.sendall(struct.pack(">HB", 3 + 9, 73) + b"no_such_x")
        self.assertEqual(read_package(sock), (13, 73, b"\x03NOT_FOUND"))
        # A second connection counts from 1 again.
        other = self.client(controller)
        other.sendall(INPUT_SUBSCRIBE)
        self.assertEqual(read_package(other), (12, 73, b"\x01VECTOR6D"))
        kinds = [(s.conn, s.kind, s.recipe_id) for s in controller.subscriptions()]
        self.assertEqual(kinds, [(1, "output", 1), (1, "input", 2), (1, "input", 3), (2, "input", 1)])
        self.assertEqual(controller.subscriptions()[0].frequency, 250.0)

    def test_input_data_package_is_decoded_and_text_message_recorded(self):
        controller = self.start_controller()
        sock = self.client(controller)
        sock.sendall(INPUT_SUBSCRIBE)
        read_package(sock)
        package = bytes.fromhex("00345501") + struct.pack(">6d", 1, 2, 3, 4, 5, 6)
        self.assertEqual(len(package), 52)
        sock.sendall(package)
        sock.sendall(struct.pack(">HB", 3 + 1 + 14 + 1 + 4 + 1, 77) + b"\x0ePlugin Halvorn\x04rtsi\x03")
        values = controller.wait_for_inputs(1, timeout=5)
        self.assertEqual([v for _, _, v in values], [[1.0, 2.0, 3.0, 4.0, 5.0, 6.0]])
        self.assertTrue(controller.inputs()[0].complete)
        self.assertTrue(controller.wait_for(lambda: controller.text_messages(), 5))
        text = controller.text_messages()[0]
        self.assertEqual((text.conn, text.message, text.source, text.type), (1, "Plugin Halvorn", "rtsi", 3))
        commands = [r.command for r in controller.received()]
        self.assertEqual(commands, [73, 85, 77])

    def test_streams_subscribed_outputs_after_start_until_pause(self):
        controller = self.start_controller(outputs={"actual_TCP_force": [1, 2, 3, 4, 5, 6]})
        controller.set_outputs({"ft_raw_wrench": [-1, -2, -3, -4, -5, -6]})
        sock = self.client(controller)
        sock.sendall(OUTPUT_SUBSCRIBE)
        read_package(sock)
        sock.sendall(bytes.fromhex("000353"))
        self.assertEqual(read_package(sock), (4, 83, b"\x01"))
        started = time.monotonic()
        packages = [read_package(sock) for _ in range(25)]
        elapsed = time.monotonic() - started
        for size, command, body in packages:
            self.assertEqual((size, command, body[0]), (100, 85, 1))
        self.assertEqual(struct.unpack(">12d", packages[-1][2][1:]), (1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6))
        # 25 packages at 250 per second take about 0.1 s; only a loose bound against a stall.
        self.assertLess(elapsed, 2.0)
        sock.sendall(bytes.fromhex("000350"))
        while True:  # data packages already under way come first
            package = read_package(sock)
            if package[1] != 85:
                break
        self.assertEqual(package, (4, 80, b"\x01"))
        sent = controller.data_packages_sent()
        time.sleep(0.1)
        self.assertEqual(controller.data_packages_sent(), sent)


class FaultTest(SubstituteCase):
    def test_fault_replies(self):
        cases = [
            ("refused version", {"refuse_version": True}, VERSION_CHECK, bytes.fromhex("00045600")),
            ("refused start", {"refuse_start": True}, bytes.fromhex("000353"), bytes.fromhex("00045300")),
            ("header size 0", {"bad_header": 0}, VERSION_CHECK, bytes.fromhex("000056")),
            ("header size 2", {"bad_header": 2}, bytes.fromhex("000353"), bytes.fromhex("000253")),
            ("oversized reply", {"oversized_reply": True}, VERSION_CHECK, bytes.fromhex("0005560100")),
            ("texts first", {"texts_before_reply": 2}, VERSION_CHECK,
             b"\x00\x18M\x08notice 0\x0acontroller\x02" + b"\x00\x18M\x08notice 1\x0acontroller\x02" +
             bytes.fromhex("00045601")),
            ("close after one", {"close_after": 1}, VERSION_CHECK, bytes.fromhex("00045601")),
            ("close mid package", {"close_after": 0, "close_mid_package": True}, VERSION_CHECK,
             bytes.fromhex("000456")),
        ]
        for name, faults, request, expected in cases:
            with self.subTest(name):
                controller = self.start_controller(**faults)
                sock = self.client(controller)
                sock.sendall(request)
                self.assertEqual(recv_exact(sock, len(expected)), expected)
                if "close_after" in faults:
                    self.assertEqual(sock.recv(16), b"")  # end of stream
                controller.stop()

    def test_subscription_faults(self):
        input_reply = lambda recipe_id, types: struct.pack(">HBB", 4 + len(types), 73, recipe_id) + types
        cases = [
            ("in use", {"in_use": "external_force_torque"}, input_reply(1, b"IN_USE")),
            ("not found", {"not_found": "a,external_force_torque"}, input_reply(1, b"NOT_FOUND")),
            ("from zero", {"recipe_ids_from_zero": True}, input_reply(0, b"VECTOR6D")),
            ("id 255", {"input_recipe_id": 255}, input_reply(255, b"VECTOR6D")),
            ("bare reply", {"bare_subscribe_reply": True}, input_reply(1, b"")),
        ]
        for name, faults, expected in cases:
            with self.subTest(name):
                controller = self.start_controller(**faults)
                sock = self.client(controller)
                sock.sendall(INPUT_SUBSCRIBE)
                self.assertEqual(recv_exact(sock, len(expected)), expected)
                if name == "from zero":
                    sock.sendall(INPUT_SUBSCRIBE)
                    self.assertEqual(recv_exact(sock, len(expected)), input_reply(1, b"VECTOR6D"))
                controller.stop()

    def test_short_data_packages(self):
        controller = self.start_controller(short_data=8, outputs={"actual_TCP_force": [1, 2, 3, 4, 5, 6]})
        sock = self.client(controller)
        sock.sendall(OUTPUT_SUBSCRIBE)
        read_package(sock)
        sock.sendall(bytes.fromhex("000353"))
        self.assertEqual(read_package(sock), (4, 83, b"\x01"))
        size, command, body = read_package(sock)
        self.assertEqual((size, command, len(body)), (100 - 8, 85, 1 + 96 - 8))
        self.assertEqual(body[1:9], struct.pack(">d", 1))

    def test_faults_can_change_at_any_time_and_unknown_ones_are_refused(self):
        controller = self.start_controller()
        sock = self.client(controller)
        controller.set_faults(refuse_version=True)
        sock.sendall(VERSION_CHECK)
        self.assertEqual(recv_exact(sock, 4), bytes.fromhex("00045600"))
        with self.assertRaises(TypeError):
            ControllerSubstitute("127.0.0.1", 0, no_such_fault=True)


class LifecycleTest(SubstituteCase):
    def test_drop_clients_and_stop(self):
        controller = self.start_controller()
        first, second = self.client(controller), self.client(controller)
        self.assertTrue(controller.wait_for(lambda: controller.open_connections() == 2, 5))
        controller.drop_clients()
        self.assertEqual(first.recv(16), b"")
        self.assertEqual(second.recv(16), b"")
        self.assertTrue(controller.wait_for(lambda: controller.open_connections() == 0, 5))
        self.assertEqual(controller.connections_accepted, 2)
        port = controller.port
        started = time.monotonic()
        controller.stop()
        self.assertLess(time.monotonic() - started, 3.0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()

    def test_command_line_prints_inputs_and_ends_on_sigterm(self):
        process = subprocess.Popen(
            [sys.executable, os.path.join(TOOLS, "rtsi_controller.py"), "--port", "0"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait(5), process.stdout.close()))
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(line) for line in process.stdout], daemon=True)
        reader.start()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", lines.get(timeout=5))
        self.assertIsNotNone(match)
        sock = socket.create_connection(("127.0.0.1", int(match.group(1))), timeout=5)
        self.addCleanup(sock.close)
        sock.sendall(INPUT_SUBSCRIBE)
        read_package(sock)
        sock.sendall(bytes.fromhex("00345501") + struct.pack(">6d", 1.5, 2, 3, 4, 5, 6))
        line = ""
        for _ in range(10):
            line = lines.get(timeout=5)
            if line.startswith("input"):
                break
        self.assertEqual(line.strip(), "input conn=1 recipe=1 external_force_torque=1.5,2,3,4,5,6")
        process.send_signal(signal.SIGUSR1)  # drops its clients
        self.assertEqual(sock.recv(16), b"")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(5), 0)
        reader.join(5)


if __name__ == "__main__":
    unittest.main()
