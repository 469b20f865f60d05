"""The demo as someone runs it (tools/demo.py with the built daemon, a few seconds, output not
a terminal): it shows the daemon's diagnostics and ends by writing a recording and its plot."""

import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.environ.get("HALVORN_TOOLS") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")

from halvorn import recording as halvorn_recording
from halvorn.daemon import daemon_binary, emulator_prefix


class Demo(unittest.TestCase):
    @unittest.skipIf(emulator_prefix(), "the demo starts the daemon as a native program")
    def test_shows_diagnostics_and_ends_with_a_recording_and_its_plot(self):
        folder = tempfile.TemporaryDirectory(prefix="halvorn-demo-")
        self.addCleanup(folder.cleanup)
        csv_path = os.path.join(folder.name, "demo.csv")
        run = subprocess.run([sys.executable, os.path.join(TOOLS, "demo.py"), "--seconds", "4",
                              "--daemon", daemon_binary(), "--log", os.path.join(folder.name, "daemon.log"),
                              "--record", csv_path], capture_output=True, text=True, timeout=60,
                             stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stdout[-3000:] + run.stderr)
        self.assertIn("the daemon's diagnostics (get_diagnostics)", run.stdout)
        self.assertRegex(run.stdout, r"\nsensor +streaming +\d+ frames/s")
        self.assertRegex(run.stdout, r"\nrecording: \d+ packages sent in the last [\d.]+ s in %s\n" % csv_path)
        self.assertIn("plot of forces and torques: %s\n" % os.path.join(folder.name, "demo.png"), run.stdout)

        rows = halvorn_recording.read_csv(csv_path)
        self.assertGreater(len(rows), 100)
        sequences = [seq for seq, _, _ in rows]
        self.assertEqual(sequences, list(range(sequences[0], sequences[0] + len(rows))))
        with open(os.path.join(folder.name, "demo.png"), "rb") as png:
            self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
