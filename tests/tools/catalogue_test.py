"""The sensor substitute's catalogue against the daemon's, row by row: the two are written
apart on purpose (a fault on one side shows on the other), so a type added, renamed or
retimed on one side only must fail here rather than in a stream that never starts."""

import unittest

from halvorn.daemon import Daemon, free_port
from halvorn.sensor.catalogue import CATALOGUE

# The daemon names parity as the line settings do; the substitute keeps the index.
PARITY = {0: "none", 1: "odd", 2: "even"}


class Catalogue(unittest.TestCase):

    def test_substitute_and_daemon_list_the_same_types(self):
        with Daemon(["--service-port", free_port()], testing=True) as daemon:
            daemon.wait_for_port(timeout=20.0)
            rows = daemon.service().get_sensor_types()
        daemon_types = {row["code"]: row for row in rows if row["code"] >= 0}
        self.assertEqual(sorted(daemon_types), sorted(CATALOGUE))
        for code, t in CATALOGUE.items():
            with self.subTest(code=code, name=t.name):
                self.assertEqual(daemon_types[code],
                                 {"code": code, "protocol": t.name, "bits_per_s": t.line_rate,
                                  "parity": PARITY[t.parity], "frame_bytes": t.frame_size})


if __name__ == "__main__":
    unittest.main()
