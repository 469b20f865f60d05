"""Self-test of the sensor substitute (tools/halvorn/sensor): its catalogue and encoders, read
back by the reference parser of tests/support/reference_frames.py, and its pseudo-terminal."""

import array
import errno
import queue
import os
import random
import select
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest

from halvorn.sensor import catalogue
from halvorn.sensor.substitute import SensorSubstitute
from reference_frames import COMMAND_A, COMMAND_B, START_COMMANDS, TABLE, crc_bitwise, frame_size, frames_in, ref_decode

# The substitute's command line.
SENSOR_SIM = os.path.join(os.environ.get("HALVORN_TOOLS") or
                          os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"), "sensor_sim.py")


def referenced():
    """The substitute's types that the reference reading knows. A type added to the substitute
    is checked end to end (the daemon's decoder against the substitute's encoder, in the
    streaming test) before, and without, a reference row of its own."""
    return [(code, catalogue.CATALOGUE[code]) for code in sorted(TABLE)]


class CatalogueTest(unittest.TestCase):
    def test_types_match_the_catalogue(self):
        self.assertLessEqual(set(TABLE), set(catalogue.CATALOGUE), "the reference reads a type the substitute lacks")
        for code, t in referenced():
            with self.subTest(code=code):
                self.assertEqual(t.lead, TABLE[code][0])
                self.assertEqual(t.bits_per_byte, 11 if t.parity else 10)
                self.assertEqual(t.start_command, START_COMMANDS[code])
                self.assertEqual(len(t.encode(t.default_raw)), t.frame_size)
        for bad in (-1, max(catalogue.CATALOGUE) + 1, 100):
            with self.assertRaises(ValueError):
                catalogue.sensor_type(bad)
        with self.assertRaises(ValueError):  # a row of a kind nothing here can build
            catalogue.SensorType(99, "NewProtocol", 115200, 0, 16, b"", "count24", b"\x20\x4e")

    def test_modbus_commands_carry_their_own_crc(self):
        for command, value in ((COMMAND_A, 512), (COMMAND_B, 2)):
            crc = crc_bitwise(command[:9])
            self.assertEqual(command[9:], bytes([crc & 0xFF, crc >> 8]))
            self.assertEqual(catalogue.modbus_write_register(9, 410, value), command)
            self.assertEqual(catalogue.crc16_modbus(command[:9]), crc)
        self.assertEqual(crc_bitwise(b"123456789"), 0x4B37)  # the CRC's check value
        self.assertEqual(catalogue.crc16_modbus(b"123456789"), 0x4B37)

    def test_frame_layouts(self):
        t = catalogue.CATALOGUE[1]
        frame = t.encode((1, -1, 20000, 0x1234, -32768, 32767))
        self.assertEqual(frame[:2], b"\x20\x4e")
        self.assertEqual(frame[2:14], bytes.fromhex("0100 ffff 204e 3412 0080 ff7f"))
        sri = catalogue.CATALOGUE[3].encode((1.0, 0, 0, 0, 0, -2.0))
        self.assertEqual((sri[:2], sri[4:8], sri[24:28]), (b"\xaa\x55", bytes.fromhex("0000803f"),
                                                          bytes.fromhex("000000c0")))
        for code, start in ((0, 0x48), (6, 0x49)):
            f = catalogue.CATALOGUE[code].encode((1.5, 0, 0, 0, 0, 0))
            self.assertEqual((f[0], f[2:6], f[26]), (start, bytes.fromhex("0000c03f"), 0x0D))
        ex = catalogue.CATALOGUE[5]
        self.assertEqual(ex.encode((1,) * 6)[1:10], bytes.fromhex("001001001001001001"))
        self.assertEqual(ex.encode((2047, -2048, 0, 0, 0, 0))[1:10], bytes.fromhex("7ff800000000000000"))
        self.assertEqual(ex.encode((-1,) * 6)[1:10], b"\xff" * 9)
        self.assertEqual((ex.encode((0,) * 6)[0], ex.encode((0,) * 6)[10]), (0x48, 0x0D))

    def test_expected_values_are_bit_exact(self):
        cases = [
            (1, (-32768, 32767, 1, -250, 0, 0), [-327.67999267578125, 327.6700134277344, 0.009999999776482582,
                                                -0.25, 0.0, 0.0]),
            (4, (0, 0, 0, 32767, 1, -250), [0.0, 0.0, 0.0, 32.766998291015625, 0.0010000000474974513, -0.25]),
            (2, (32767, 1, 0, 0, 0, 0), [3276.699951171875, 0.10000000149011612, 0.0, 0.0, 0.0, 0.0]),
            (7, (1, 0, 0, 1, 0, 0), [0.10000000149011612, 0.0, 0.0, 0.009999999776482582, 0.0, 0.0]),
            (5, (1,) * 6, [0.095703125] * 3 + [0.003828125074505806] * 3),
            (5, (2047, -2048, 100, -2048, 2047, 100), [195.904296875, -196.0, 9.5703125,
                                                      -7.840000152587891, 7.836172103881836, 0.3828125]),
            (5, (-1,) * 6, [-0.095703125] * 3 + [-0.003828125074505806] * 3),
            (0, (1.5, 0, 0, 0, 0, -1.5), [14.700000000000001, 0.0, 0.0, 0.0, 0.0, -14.700000000000001]),
            (6, (1.5, 0.1, 0, 0, 0, 0), [1.5, 0.10000000149011612, 0.0, 0.0, 0.0, 0.0]),
            (3, (0.1, 0, 0, 0, 0, 0), [0.10000000149011612, 0.0, 0.0, 0.0, 0.0, 0.0]),
        ]
        for code, raw, want in cases:
            with self.subTest(code=code, raw=raw):
                t = catalogue.CATALOGUE[code]
                self.assertEqual(t.expected(raw), want)
                self.assertEqual(ref_decode(code, t.encode(raw)), want)

    def test_frames_parse_back_to_the_expected_values(self):
        rng = random.Random(7)
        for code, t in referenced():
            raws = [t.default_raw, (0,) * 6]
            for _ in range(50):
                if t.kind == catalogue.COUNT16:
                    raws.append(tuple(rng.randint(-32768, 32767) for _ in range(6)))
                elif t.kind == catalogue.PACKED12:
                    raws.append(tuple(rng.randint(-2048, 2047) for _ in range(6)))
                else:
                    raws.append(tuple(rng.uniform(-500, 500) for _ in range(6)))
            for raw in raws:
                with self.subTest(code=code, raw=raw):
                    self.assertEqual(ref_decode(code, t.encode(raw)), t.expected(raw))

    def test_out_of_range_values_are_refused(self):
        for code, raw in ((1, (32768, 0, 0, 0, 0, 0)), (1, (0,) * 5), (5, (2048, 0, 0, 0, 0, 0)),
                          (5, (0, 0, 0, 0, 0, -2049)), (2, (1.5, 0, 0, 0, 0, 0))):
            with self.subTest(code=code, raw=raw), self.assertRaises(ValueError):
                catalogue.CATALOGUE[code].encode(raw)
        with self.assertRaises(OverflowError):
            catalogue.CATALOGUE[6].encode((1e39, 0, 0, 0, 0, 0))

    def test_physical_values_round_to_raw(self):
        self.assertEqual(catalogue.CATALOGUE[1].raw_from_physical((1.5, -2, 0, 0.25, 0, 0)), (150, -200, 0, 250, 0, 0))
        self.assertEqual(catalogue.CATALOGUE[5].raw_from_physical((9.5703125, 0, 0, 0.3828125, 0, 0))[:4],
                         (100, 0, 0, 100))
        self.assertAlmostEqual(catalogue.CATALOGUE[0].expected(
            catalogue.CATALOGUE[0].raw_from_physical((12.5,) * 6))[0], 12.5, places=5)


class AmbiguityTest(unittest.TestCase):
    """The substitute sends awkward values as they are, as a real sensor does."""

    def stream_decodes(self, code, raw):
        """Decoded frames of a stream of identical frames, read at every alignment."""
        frame = catalogue.CATALOGUE[code].encode(raw)
        stream = frame * 6
        out = []
        for offset in range(len(frame)):
            out += frames_in(code, stream[offset:])
        return out

    def test_default_values_stream_cleanly(self):
        for code, t in referenced():
            with self.subTest(code=code):
                decoded = self.stream_decodes(code, t.default_raw)
                self.assertTrue(decoded)
                self.assertTrue(all(d == t.expected(t.default_raw) for d in decoded))

    def test_values_that_look_like_a_frame_start_are_sent_unchanged(self):
        # 20000 is stored as 0x20 0x4E; 0x0D with the start byte before it fakes a trailer.
        unsafe = {
            1: (0, 20000, 0, 0, 0, 0),
            2: (0x2000, 0x004E, 0, 0, 0, 0),  # straddles two counts
            5: (0x0D0, 0x048, 0, 0, 0, 0),  # 0x0D at offset 1, start byte at 3
            0: (array.array("f", bytes([0x0D, 0x00, 0x48, 0x00]))[0], 0, 0, 0, 0, 0),
        }
        for code, raw in unsafe.items():
            with self.subTest(code=code):
                t = catalogue.CATALOGUE[code]
                self.assertEqual(ref_decode(code, t.encode(raw)), t.expected(raw))
                self.assertTrue(any(d != t.expected(raw) for d in self.stream_decodes(code, raw)))

    def test_data_models_vary_and_hold_the_pattern_at_another_phase(self):
        for code, t in catalogue.CATALOGUE.items():
            with self.subTest(code=code):
                rest = catalogue.data_model(code, "rest", seed=3)
                frames = [rest() for _ in range(200)]
                self.assertGreater(len(set(frames)), 20, "no noise")
                near = catalogue.data_model(code, "near-pattern", seed=3)
                stream = b"".join(t.encode(near()) for _ in range(400))
                false_starts = [n for n in t.frame_starts(stream) if n % t.frame_size]
                # In many frames, but not in all: the values vary by a count or a float step.
                self.assertGreater(len(false_starts), 40)
                self.assertLess(len(false_starts), 2 * 400)
        with self.assertRaises(ValueError):
            catalogue.data_model(1, "no-such-model")


def open_slave(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


# The bound of a wait for something that happens unless the substitute is broken: generous, so
# that a busy machine does not fail it, and a passing test returns as soon as it is seen.
EVENT_TIMEOUT = 20.0


def read_for(fd, seconds, limit=1 << 20):
    """Whatever arrives on fd within `seconds`."""
    data = bytearray()
    deadline = time.monotonic() + seconds
    while len(data) < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            data += chunk
    return bytes(data)


class SubstituteTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def substitute(self, code, name="ttySIM0", **kw):
        sim = SensorSubstitute(code, os.path.join(self.dir.name, name), **kw)
        self.addCleanup(sim.stop)
        return sim.start()

    def slave(self, sim):
        fd = open_slave(sim.link_path)
        self.addCleanup(os.close, fd)
        return fd

    def test_link_under_dev_appears_and_disappears(self):
        sim = SensorSubstitute(1)
        self.addCleanup(sim.stop)
        self.assertTrue(sim.link_path.startswith("/dev/ttyHALVORN"))
        self.assertIn("tty", sim.port_name)
        self.assertFalse(os.path.lexists(sim.link_path))
        sim.start()
        self.assertIn(sim.port_name, os.listdir("/dev/"))
        self.assertEqual(os.readlink(sim.link_path), sim.slave_path)
        self.assertTrue(os.isatty(self.slave(sim)))
        sim.stop()
        self.assertFalse(os.path.lexists(sim.link_path))
        sim.stop()  # twice is fine

    def test_refuses_a_path_that_is_not_its_own(self):
        path = os.path.join(self.dir.name, "ttyTAKEN")
        with open(path, "w") as f:
            f.write("keep")
        with self.assertRaises(FileExistsError):
            SensorSubstitute(1, path).start()
        with open(path) as f:
            self.assertEqual(f.read(), "keep")
        os.unlink(path)
        os.symlink("/dev/null", path)
        with self.assertRaises(FileExistsError):
            SensorSubstitute(1, path).start()
        self.assertEqual(os.readlink(path), "/dev/null")
        with self.assertRaises(ValueError):
            SensorSubstitute(1, os.path.join(self.dir.name, "sensor0"))

    def test_link_removed_when_the_with_block_fails(self):
        path = os.path.join(self.dir.name, "ttyWITH")
        with self.assertRaises(KeyError):
            with SensorSubstitute(2, path):
                self.assertTrue(os.path.islink(path))
                raise KeyError("boom")
        self.assertFalse(os.path.lexists(path))

    def test_records_what_the_daemon_side_writes(self):
        sim = self.substitute(1, rate_hz=0)
        fd = self.slave(sim)
        os.write(fd, COMMAND_B)
        self.assertTrue(sim.wait_for_received(11, 5.0))
        os.write(fd, b"\x0d\x0a\x03")  # no translation, no echo
        self.assertTrue(sim.wait_for_received(14, 5.0))
        self.assertEqual(sim.received(), COMMAND_B + b"\x0d\x0a\x03")
        self.assertEqual(read_for(fd, 0.1), b"")  # rate 0 streams nothing
        sim.clear_received()
        self.assertEqual(sim.received(), b"")

    def test_streams_frames_of_its_values(self):
        # Until 60 frames' bytes have come (their rate is a benchmark's, not a claim here).
        for code in (1, 3, 5, 0):
            with self.subTest(code=code):
                sim = self.substitute(code, name="ttySIM%d" % code, rate_hz=500)
                fd = self.slave(sim)
                termios.tcflush(fd, termios.TCIFLUSH)
                data = read_for(fd, EVENT_TIMEOUT, limit=60 * frame_size(code))
                decoded = frames_in(code, data)
                self.assertGreater(len(data) // frame_size(code), 50)
                self.assertGreater(len(decoded), 20)
                self.assertTrue(all(d == sim.expected() for d in decoded))
                self.assertIsNone(sim.error)
                sim.stop()

    def test_new_values_reach_the_next_frames(self):
        sim = self.substitute(8, rate_hz=400)
        fd = self.slave(sim)
        new = (111, -222, 333, -444, 555, -666)
        sim.set_values(new)
        read_for(fd, 0.05)  # frames built before the change
        decoded = frames_in(8, read_for(fd, 0.3))
        self.assertTrue(decoded)
        self.assertEqual(decoded[-1], catalogue.CATALOGUE[8].expected(new))
        with self.assertRaises(ValueError):
            sim.set_values((40000, 0, 0, 0, 0, 0))

    def test_injected_bytes_go_between_frames(self):
        sim = self.substitute(1, rate_hz=200)
        fd = self.slave(sim)
        sim.inject(b"\xde\xad\xbe\xef")
        data = read_for(fd, 0.3)
        self.assertIn(b"\xde\xad\xbe\xef\x20\x4e", data)

    def test_stray_bytes_come_between_frames_every_so_often(self):
        sim = self.substitute(4, rate_hz=500, stray_every=0.05, seed=9)
        fd = self.slave(sim)
        data = read_for(fd, 0.5)
        self.assertGreaterEqual(sim.strays_sent, 3)
        t = catalogue.CATALOGUE[4]
        frame = t.encode(t.default_raw)
        # Frames stay whole; what lies between them is the stray bytes.
        gaps = [g for g in data.split(frame) if g]
        self.assertGreaterEqual(len(gaps), 2)
        self.assertTrue(all(1 <= len(g) <= 32 for g in gaps[1:-1]))

    def test_a_pause_stops_the_frames_for_a_while(self):
        sim = self.substitute(1, rate_hz=500)
        fd = self.slave(sim)
        self.assertTrue(sim.wait_for_frames(5, 5.0))
        sim.pause(0.3)
        read_for(fd, 0.02)  # the frame in progress
        self.assertEqual(read_for(fd, 0.2), b"")
        self.assertTrue(frames_in(1, read_for(fd, 0.4)))

    def test_waits_for_the_start_command_when_asked(self):
        sim = self.substitute(2, rate_hz=500, wait_for_command=True)
        fd = self.slave(sim)
        self.assertEqual(read_for(fd, 0.2), b"")
        self.assertEqual(sim.frames_sent, 0)
        os.write(fd, COMMAND_A)
        self.assertTrue(sim.wait_for_frames(5, 5.0))
        self.assertTrue(frames_in(2, read_for(fd, 0.2)))

    def test_pacing_holds_the_line_rate(self):
        # 16 bytes of 10 bits at 19200 bit/s: at most 120 frames a second, whatever is asked.
        sim = self.substitute(8, rate_hz=1000, pace_line=True)
        fd = self.slave(sim)
        self.assertTrue(sim.wait_for_frames(1, EVENT_TIMEOUT))
        start, began = sim.frames_sent, time.monotonic()
        # 30 frames take at least a quarter of a second on that line; on a busy machine longer,
        # never shorter (a frame or two of slack for where the count stood at the start).
        data = read_for(fd, EVENT_TIMEOUT, limit=30 * 16)
        elapsed = time.monotonic() - began
        sent = sim.frames_sent - start
        self.assertGreaterEqual(sent, 25)
        self.assertLessEqual(sent, 120 * elapsed + 2)
        self.assertTrue(all(d == sim.expected() for d in frames_in(8, data)))

    def test_close_master_ends_the_daemons_reads(self):
        sim = self.substitute(1, rate_hz=0)
        fd = self.slave(sim)
        outcome = []

        def blocked_read():
            try:
                outcome.append(os.read(fd, 1))
            except OSError as e:
                outcome.append(e.errno)

        reader = threading.Thread(target=blocked_read)
        reader.start()
        time.sleep(0.1)
        sim.close_master()
        reader.join(5.0)
        self.assertFalse(reader.is_alive())
        self.assertIn(outcome[0], (errno.EIO, b""))  # Linux 6.x: EIO for the read in progress
        self.assertEqual(os.read(fd, 1), b"")  # and end of file from then on
        with self.assertRaises(OSError):
            os.write(fd, b"x")
        self.assertEqual(sim.state, "master_closed")
        self.assertTrue(os.path.islink(sim.link_path))
        with self.assertRaises(OSError):
            os.open(sim.link_path, os.O_RDWR | os.O_NOCTTY)

        sim.reopen()
        self.assertEqual(sim.state, "open")
        fd2 = self.slave(sim)
        os.write(fd2, b"\x01\x02")
        self.assertTrue(sim.wait_for_received(2, 5.0))
        self.assertEqual(sim.received(), b"\x01\x02")

    def test_hangup_cuts_off_open_descriptors(self):
        sim = self.substitute(4, rate_hz=500)
        fd = self.slave(sim)
        self.assertTrue(frames_in(4, read_for(fd, 0.1)))
        sim.hangup()
        self.assertEqual(sim.state, "hung_up")
        self.assertEqual(os.read(fd, 1), b"")
        self.assertEqual(os.read(fd, 1), b"")
        with self.assertRaises(OSError) as cm:
            os.write(fd, b"x")
        self.assertEqual(cm.exception.errno, errno.EIO)
        # The sensor is still there: opening the port again gives frames again.
        fd2 = self.slave(sim)
        termios.tcflush(fd2, termios.TCIFLUSH)
        self.assertTrue(frames_in(4, read_for(fd2, 0.2)))
        old_slave = sim.slave_path
        sim.reopen()
        self.assertEqual(os.readlink(sim.link_path), sim.slave_path)
        self.assertEqual(sim.state, "open")
        fd3 = self.slave(sim)
        self.assertTrue(frames_in(4, read_for(fd3, 0.2)))
        self.assertIsNotNone(old_slave)
        self.assertIsNone(sim.error)

    def test_commands_need_a_started_substitute(self):
        sim = SensorSubstitute(1, os.path.join(self.dir.name, "ttyIDLE"))
        for command in (sim.close_master, sim.hangup, sim.reopen):
            with self.assertRaises(RuntimeError):
                command()
        sim.stop()


class CommandLineTest(unittest.TestCase):
    def test_runs_for_a_duration_and_cleans_up(self):
        link = "/dev/ttyHALVORNcli%d" % os.getpid()
        tool = SENSOR_SIM
        proc = subprocess.Popen([sys.executable, tool, "--type", "5", "--rate", "200", "--link", link,
                                 "--wrench", "--duration", "1.5"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 5
            while not os.path.islink(link) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(os.path.islink(link))
            fd = open_slave(link)
            try:
                decoded = frames_in(5, read_for(fd, 0.5))
            finally:
                os.close(fd)
            self.assertGreater(len(decoded), 0)  # it streams; the rate is checked elsewhere
            out, err = proc.communicate(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                if os.path.islink(link):  # a killed substitute cannot remove its own link
                    os.unlink(link)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("KunWeiEXProtocol", out)
        self.assertFalse(os.path.lexists(link))

    def test_sigterm_removes_the_link(self):
        link = "/dev/ttyHALVORNterm%d" % os.getpid()
        tool = SENSOR_SIM
        proc = subprocess.Popen([sys.executable, tool, "--type", "3", "--link", link, "--values", "1,2,3,4,5,6"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 5
            while not os.path.islink(link) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(os.path.islink(link))
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertFalse(os.path.lexists(link))

    @staticmethod
    def line_reader(stream):
        """A function that returns the next line of `stream` starting with a prefix, skipping
        the others, or "" after a timeout."""
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in stream], daemon=True).start()

        def next_line(prefix, timeout=5.0):
            deadline = time.monotonic() + timeout
            while True:
                try:
                    line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
                except queue.Empty:
                    return ""
                if line.startswith(prefix):
                    return line
        return next_line

    def test_commands_on_standard_input(self):
        link = "/dev/ttyHALVORNcmd%d" % os.getpid()
        tool = SENSOR_SIM
        proc = subprocess.Popen([sys.executable, tool, "--type", "1", "--link", link], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        next_line = self.line_reader(proc.stdout)
        try:
            self.assertIn("configure port name", next_line("XJCProtocol"))
            fd = open_slave(link)
            try:
                proc.stdin.write("values 100,200,300,400,500,600\nhangup\n")
                proc.stdin.flush()
                self.assertTrue(next_line("ok values"))
                self.assertIn("state hung_up", next_line("ok hangup"))
                self.assertEqual(os.read(fd, 1), b"")
            finally:
                os.close(fd)
            first = os.readlink(link)
            proc.stdin.write("close\nreopen\n")
            proc.stdin.flush()
            self.assertIn("state master_closed", next_line("ok close"))
            self.assertIn("state open", next_line("ok reopen"))
            fd = open_slave(link)
            try:
                decoded = frames_in(1, read_for(fd, 0.2))
            finally:
                os.close(fd)
            self.assertTrue(decoded)
            self.assertEqual(decoded[-1], catalogue.CATALOGUE[1].expected((100, 200, 300, 400, 500, 600)))
            self.assertTrue(first.startswith("/dev/pts/"))
            proc.stdin.write("quit\n")
            proc.stdin.close()
            proc.wait(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, proc.stderr.read())
        self.assertFalse(os.path.lexists(link))


if __name__ == "__main__":
    unittest.main()
