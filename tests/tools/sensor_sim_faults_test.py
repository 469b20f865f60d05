"""The sensor substitute's faults of a bad line: the bytes it puts on the line, read back on the
slave side and taken apart here with the frame layouts, and its frame log, which the
end-to-end tests compare the controller's packages against."""

import math
import os
import tempfile
import unittest

from sensor_sim_test import START_COMMANDS, TABLE, open_slave, read_for, ref_decode

from halvorn.sensor import catalogue
from halvorn.sensor.substitute import SensorSubstitute


def counting(t):
    """Frame values that tell every frame apart: Fx counts up."""
    state = {"n": 0}

    def values():
        state["n"] += 1
        n = state["n"]
        if t.kind in (catalogue.SRI, catalogue.FLOAT28):
            return (1.0 + n / 64.0, 2.0, 3.0, 4.0, 5.0, 6.0)
        return (n % 2000, 2, 3, 4, 5, 6)
    return values


class LineFaultTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def stream(self, code, **faults):
        """What the line carries from the start command on, with the frame log and counts, once
        the substitute has paused after about 60 frames."""
        t = catalogue.CATALOGUE[code]
        self.links = getattr(self, "links", 0) + 1
        sim = SensorSubstitute(code, os.path.join(self.dir.name, "ttyFAULT%d" % self.links), rate_hz=500,
                                          wait_for_command=True, frame_values=counting(t), frame_log=1000,
                                          seed=3, **faults).start()
        self.addCleanup(sim.stop)
        fd = open_slave(sim.link_path)
        self.addCleanup(os.close, fd)
        os.write(fd, START_COMMANDS[code])
        self.assertTrue(sim.wait_for_frames(60, 5.0))
        sim.pause(60)
        data = read_for(fd, 0.3)
        self.assertIsNone(sim.error)
        return t, sim, data

    def logged_frames(self, t, sim, data):
        """Where each logged frame lies in the data, in order; and the gaps between them."""
        at, spots = 0, []
        for _, raw in sim.sent_frames():
            found = data.find(t.encode(raw), at)
            self.assertGreaterEqual(found, 0, "a logged frame is not on the line whole")
            spots.append(found)
            at = found + t.frame_size
        gaps = [data[a + t.frame_size:b] for a, b in zip(spots, spots[1:])]
        return spots, gaps

    def test_each_fault_puts_its_pattern_on_the_line_every_nth_frame(self):
        cases = [
            (1, {"lose_byte_every": 5}), (0, {"lose_byte_every": 5}),
            (1, {"cut_frame_every": 5}), (5, {"cut_frame_every": 5}),
            (1, {"lone_mark_every": 5}), (6, {"lone_mark_every": 1}),
            (1, {"extra_byte_every": 1}), (5, {"extra_byte_every": 3}),
        ]
        for code, faults in cases:
            with self.subTest(type=code, **faults):
                t, sim, data = self.stream(code, **faults)
                size, lead = t.frame_size, TABLE[code][0]
                (name, every), = faults.items()
                spots, gaps = self.logged_frames(t, sim, data)
                self.assertEqual(data[:spots[0]], b"", "bytes before the first frame")
                odd = [(i, g) for i, g in enumerate(gaps) if g]
                self.assertGreaterEqual(len(odd), 60 // every - 3)
                if name == "lose_byte_every":
                    # Each gap is the damaged frame: one byte short, not logged.
                    self.assertTrue(all(len(g) == size - 1 for _, g in odd))
                    self.assertEqual(sim.frames_damaged, sim.faults_sent["byte lost"])
                    self.assertEqual(len(sim.sent_frames()) + sim.frames_damaged, sim.frames_sent)
                elif name == "cut_frame_every":
                    self.assertTrue(all(g.startswith(lead) and len(lead) <= len(g) < size for _, g in odd))
                    self.assertGreater(len({len(g) for _, g in odd}), 2, "always cut at the same length")
                elif name == "extra_byte_every":
                    self.assertTrue(all(len(g) == 1 for _, g in odd))
                    self.assertGreater(len({g for _, g in odd}), 2, "always the same byte")
                else:
                    self.assertTrue(all(g == lead for _, g in odd))
                # Every n-th frame, and no other (a damaged frame is not among the logged ones).
                spacing = every - 1 if name == "lose_byte_every" else every
                self.assertEqual({b - a for (a, _), (b, _) in zip(odd, odd[1:])}, {spacing})
                self.assertEqual(len(spots), len(sim.sent_frames()))

    def test_non_finite_values_in_one_channel_of_every_nth_float_frame(self):
        for code in (0, 3, 6):
            with self.subTest(type=code):
                t, sim, data = self.stream(code, non_finite_every=4)
                spots, gaps = self.logged_frames(t, sim, data)
                self.assertEqual(b"".join(gaps), b"")
                decoded = [ref_decode(code, data[s:s + t.frame_size]) for s in spots]
                bad = [i for i, d in enumerate(decoded) if not all(math.isfinite(v) for v in d)]
                self.assertGreaterEqual(len(bad), 12)
                self.assertTrue(all(sum(not math.isfinite(v) for v in decoded[i]) == 1 for i in bad))
                self.assertTrue(all(b - a == 4 for a, b in zip(bad, bad[1:])))
                kinds = {repr(v) for i in bad for v in decoded[i] if not math.isfinite(v)}
                self.assertEqual(kinds, {"nan", "inf", "-inf"})
        with self.assertRaises(ValueError):
            SensorSubstitute(1, os.path.join(self.dir.name, "ttyX"), non_finite_every=3)

    def test_bursts_leave_the_line_quiet_after_every_nth_frame(self):
        # The quiet is a floor: a busy machine can only make gaps longer.
        t = catalogue.CATALOGUE[6]
        sim = SensorSubstitute(6, os.path.join(self.dir.name, "ttyBURST"), rate_hz=500, frame_values=counting(t),
                               frame_log=1000, burst_frames=10, burst_quiet=0.15).start()
        self.addCleanup(sim.stop)
        self.assertTrue(sim.wait_for_frames(35, 10.0))
        times = [when for when, _ in sim.sent_frames()]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(gaps[i] >= 0.14 for i in range(9, len(gaps), 10)), gaps)
        self.assertGreater(sum(1 for g in gaps if g < 0.1), len(gaps) // 2, "frames within a burst follow at the rate")

    def test_an_unplugged_adapter_takes_its_link_with_it_until_plugged_in_again(self):
        sim = SensorSubstitute(1, os.path.join(self.dir.name, "ttyUNPLUG"), rate_hz=500).start()
        self.addCleanup(sim.stop)
        first = sim.slave_path
        sim.unplug()
        self.assertEqual(sim.state, "master_closed")
        self.assertFalse(os.path.lexists(sim.link_path))
        sim.reopen()
        self.assertEqual(os.readlink(sim.link_path), sim.slave_path)
        fd = open_slave(sim.link_path)
        self.addCleanup(os.close, fd)
        self.assertTrue(read_for(fd, 0.3))
        self.assertIsNotNone(first)
        self.assertIsNone(sim.error)


if __name__ == "__main__":
    unittest.main()
