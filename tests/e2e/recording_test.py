"""Full-rate recording with halvornctl against the built daemon between the substitutes: every
package the controller received while recording is in the file, in order, exactly, with no
gap; and its plot is drawn."""

import itertools
import os
import subprocess
import tempfile
import unittest

from e2e_support import (EVENT_TIMEOUT, FAST, free_port, start_controller, start_daemon, start_sensor, unique_name,
                         wait_until)

TOOLS = os.environ.get("HALVORN_TOOLS") or os.path.join(os.path.dirname(__file__), "..", "..", "tools")
CTL = os.path.join(TOOLS, "halvornctl")

from halvorn import recording as halvorn_recording


def ramp(type_code):
    """Raw values that change with every frame, so that every package can be told apart."""
    counter = itertools.count()

    def next_values():
        k = next(counter)
        return (k % 30000 - 15000, 9000 - k % 18000, (7 * k) % 20000 - 10000, k % 101, -(k % 97), k % 1000)
    return next_values


class Recording(unittest.TestCase):

    def test_ten_seconds_hold_every_package_the_controller_received(self):
        controller = start_controller(self)
        daemon = start_daemon(self, FAST + ["--service-port", free_port(), "--rtsi-port", controller.port])
        name = unique_name("r")
        sensor = start_sensor(self, 1, name, rate_hz=500, frame_values=ramp(1))
        service = daemon.service()
        service.set_config(1, "127.0.0.1", name)
        self.assertTrue(controller.wait_for(lambda: len(controller.input_values()) >= 50, EVENT_TIMEOUT), daemon.tail())

        folder = tempfile.TemporaryDirectory(prefix="halvorn-recording-")
        self.addCleanup(folder.cleanup)
        csv_path = os.path.join(folder.name, "ten.csv")
        run = subprocess.run([CTL, "--port", str(daemon.port), "record", "--seconds", "10", "--out", csv_path],
                             capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stderr + daemon.tail())
        rows = halvorn_recording.read_csv(csv_path)
        self.assertIn("recorded %d packages" % len(rows), run.stdout)

        # The daemon numbered them without a gap, and sent them in time order over ten seconds.
        sequences = [seq for seq, _, _ in rows]
        self.assertEqual(sequences, list(range(sequences[0], sequences[0] + len(rows))))
        times = [t for _, t, _ in rows]
        self.assertEqual(times, sorted(times))
        # Over the ten seconds (a busy machine may hold the sender or the recorder up for a
        # moment at either end); the rate itself is a benchmark's.
        self.assertGreater((times[-1] - times[0]) / 1e6, 8.0)
        self.assertGreater(len(rows), 1)

        # What the controller received from the first recorded package to the last is exactly
        # the file, value for value. The last packages may still be on their way to the
        # controller substitute when the recording ends: it is judged once they are there.
        recorded = [values for _, _, values in rows]

        def matches():
            received = [list(v) for _, _, v in controller.input_values()]
            # (A package repeats the newest frame when no newer one has been confirmed in time, so
            # the first recorded values may come twice: the whole recording must match at one place.)
            starts = [i for i, v in enumerate(received) if v == recorded[0]]
            return [i for i in starts if received[i:i + len(recorded)] == recorded]
        self.assertEqual(len(wait_until(matches)), 1, "the recording is not what the controller received, in order")

        # Drawn: a PNG of two panels (looked at by hand; here: that gnuplot made one).
        png_path = os.path.join(folder.name, "ten.png")
        run = subprocess.run([CTL, "plot", csv_path, "--out", png_path], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(png_path, "rb") as png:
            self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(png_path), 10000)
        sensor.stop()


if __name__ == "__main__":
    unittest.main()
