"""The recorder of tools/halvorn_recording.py against a scripted get_recent_values: it asks
from where the last answer left off, keeps every row exactly as text, and adds up what the
daemon says was missed."""

import csv
import os
import tempfile
import unittest

TOOLS = os.environ.get("HALVORN_TOOLS") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")

from halvorn import recording as halvorn_recording


def package(seq, values="1.5,-2,0.1,3e-05,-0,7"):
    return {"seq": seq, "time_us": str(1765790000000000 + 4000 * seq), "values": values}


class Scripted:
    """get_recent_values answers in turn; records the `since` of every call."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.asked = []

    def __call__(self, method, since):
        assert method == "get_recent_values", method
        self.asked.append(since)
        return self.answers.pop(0)


class Recorder(unittest.TestCase):
    def test_follows_next_and_counts_what_was_missed(self):
        call = Scripted([
            {"next": 41, "missed": 0, "packages": []},
            {"next": 43, "missed": 0, "packages": [package(42), package(43)]},
            {"next": 43, "missed": 0, "packages": []},
            {"next": 0x7FFFFFFF, "missed": 5, "packages": [package(0x7FFFFFFF, "0.1,0.2,0.30000000000000004,1,2,3")]},
            {"next": 0, "missed": 0, "packages": [package(0)]},  # sequence numbers wrap at 2^31
        ])
        rows = []
        recorder = halvorn_recording.Recorder(call, rows.extend).start()
        for _ in range(4):
            recorder.poll()
        self.assertEqual(call.asked, [-1, 41, 43, 43, 0x7FFFFFFF])
        self.assertEqual([r[0] for r in rows], [42, 43, 0x7FFFFFFF, 0])
        self.assertEqual(rows[2][2:], ("0.1", "0.2", "0.30000000000000004", "1", "2", "3"))
        self.assertEqual((recorder.packages, recorder.missed, recorder.next), (4, 5, 0))

    def test_a_written_recording_reads_back_exactly(self):
        with tempfile.TemporaryDirectory(prefix="halvorn-recording-") as folder:
            path = os.path.join(folder, "r.csv")
            rows = [(n, 1765790000000000 + n, "0.30000000000000004", "-0", "1e-300", "5e-324", "-1.5", "7")
                    for n in (1, 2)]
            halvorn_recording.write_csv(path, rows)
            with open(path, newline="") as source:
                self.assertEqual(next(csv.reader(source)), list(halvorn_recording.CSV_HEADER))
            back = halvorn_recording.read_csv(path)
            self.assertEqual(back[1], (2, 1765790000000002, [0.1 + 0.2, -0.0, 1e-300, 5e-324, -1.5, 7.0]))


if __name__ == "__main__":
    unittest.main()
