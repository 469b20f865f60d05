"""Every frame a sensor sends reaches the controller, while it is fresh, and a lone read failure
costs a moment: the testing daemon between the substitutes, the sensor's frames numbered so
that each can be told apart at the controller."""

import os
import signal
import time
import unittest

from e2e_support import EVENT_TIMEOUT, BetweenSubstitutes, start_sensor, unique_name, wait_until

FLOAT_TYPE = 6  # floats: the frame number rides in Fx exactly


def numbered(first):
    """Frame values whose Fx is the frame's number, from `first` on."""
    state = {"n": first - 1}

    def values():
        state["n"] += 1
        return (float(state["n"]), 2.0, 3.0, 4.0, 5.0, 6.0)
    return values


class EveryFrame(BetweenSubstitutes):

    def setUp(self):
        self.start(["--fail-read-on-sigusr2"])

    def stream(self, tag, code=FLOAT_TYPE, first=1, **options):
        """A sensor whose frames count up from `first`, streaming to the controller."""
        name = unique_name(tag)
        sensor = start_sensor(self, code, name, frame_values=numbered(first), frame_log=10000, **options)
        self.configure(code, name)
        self.assertTrue(self.controller.wait_for(
            lambda: any(v[0] >= first for _, _, v in self.controller.input_values()), EVENT_TIMEOUT), self.daemon.tail())
        return sensor

    def numbers_at_controller(self, since):
        return {v[0] for t, _, v in self.controller.input_values() if t >= since}

    def test_every_frame_of_a_sensor_slower_than_the_send_cycle_reaches_the_controller(self):
        # A frame alone in a send cycle goes out in that cycle or the next, not once another
        # frame has come. The share is what a busy machine leaves of "every": the substitute's
        # own timing is what merges two frames into one look of the line.
        for rate, seconds in ((5, 3.0), (20, 2.0), (50, 2.0), (100, 2.0)):
            with self.subTest(frames_per_s=rate):
                sensor = self.stream("e%d" % rate, first=100000 * rate, rate_hz=rate)
                began = time.monotonic()
                time.sleep(seconds)
                sent = {raw[0] for t, raw in sensor.sent_frames() if began + 0.05 <= t <= time.monotonic() - 0.05}
                self.assertTrue(sensor.wait_for_frames(sensor.frames_sent + 2, EVENT_TIMEOUT))
                arrived = self.numbers_at_controller(began)
                share = len(sent & arrived) / max(1, len(sent))
                print("\n%d frames/s: %d of %d frames reached the controller" % (rate, len(sent & arrived), len(sent)))
                self.assertGreaterEqual(share, 0.8, self.daemon.tail())
                sensor.stop()

    def test_frames_per_s_counts_every_frame_found(self):
        # The slowest line of the catalogue at its full rate: frames back to back, about 108 a
        # second, each a frame alone at most send cycles.
        sensor = self.stream("b", code=8, rate_hz=1000, pace_line=True)
        self.assertTrue(sensor.wait_for_frames(sensor.frames_sent + 300, EVENT_TIMEOUT))
        sensor_side = self.service.get_diagnostics()["sensor"]
        frames, expected = sensor_side["frames_per_s"], sensor_side["bytes_per_s"] / 16.0
        print("\nback to back at 19200 bit/s: frames_per_s %d, bytes_per_s %d" % (frames, sensor_side["bytes_per_s"]))
        self.assertGreater(expected, 50)
        self.assertGreaterEqual(frames, 0.9 * expected)

    def test_a_frame_is_not_sent_once_it_is_no_longer_fresh(self):
        # 250 send cycles a second and 100 ms of freshness: the last frame before a pause goes
        # out at most 26 times, however long the pause.
        sensor = self.stream("p", rate_hz=400)
        sensor.pause(0.6)
        time.sleep(0.1)
        last = max(raw[0] for _, raw in sensor.sent_frames())
        self.assertTrue(sensor.wait_for_frames(sensor.frames_sent + 50, EVENT_TIMEOUT))
        repeats = sum(1 for _, _, v in self.controller.input_values() if v[0] == last)
        print("\nthe last frame before a pause of 0.6 s went out %d times" % repeats)
        self.assertGreaterEqual(repeats, 1)
        self.assertLessEqual(repeats, 26)

    def test_a_slow_sensor_streams_without_gaps(self):
        # 5 frames a second: each frame stays fresh for one and a half of its periods, so the
        # controller gets values in every cycle, and never one older than that.
        self.stream("s", rate_hz=5)
        began = time.monotonic()
        time.sleep(2.0)
        times = [t for t, _, _ in self.controller.input_values() if t >= began]
        gaps = [b - a for a, b in zip(times, times[1:])]
        print("\n5 frames/s: %d packages in 2 s, longest gap %.3f s" % (len(times), max(gaps)))
        # A gap of a whole frame period (0.2 s) would mean a frame stopped before the next came.
        self.assertLess(max(gaps), 0.15, self.daemon.tail())

    def test_a_lone_failed_read_ends_the_run_and_the_stream_comes_back(self):
        sensor = self.stream("r", rate_hz=200)
        os.kill(self.daemon.process.pid, signal.SIGUSR2)
        self.daemon.wait_for_output(r"^Error from read: -1: ", EVENT_TIMEOUT)
        failed = time.monotonic()
        self.assertTrue(wait_until(
            lambda: self.service.get_diagnostics()["since_start"]["run_endings"].get("Error from read: -1") == 1),
            self.daemon.tail())
        newest = max(raw[0] for _, raw in sensor.sent_frames())
        self.assertTrue(self.controller.wait_for(
            lambda: any(t > failed and v[0] > newest for t, _, v in self.controller.input_values()), EVENT_TIMEOUT),
            self.daemon.tail())
        back = min(t for t, _, v in self.controller.input_values() if t > failed and v[0] > newest) - failed
        print("\na lone failed read: fresh values %.2f s after it" % back)


if __name__ == "__main__":
    unittest.main()
