"""get_diagnostics against the built daemon between the substitutes: the states and figures
follow what the sensor and the controller do. The testing build passes every 1.5 s, long
enough to see the states between two runs."""

import time
import unittest

from e2e_support import (EVENT_TIMEOUT, free_port, start_controller, start_daemon, start_sensor, unique_name,
                         wait_until)

PASS_PAUSE = ["--config-poll-us", "20000", "--pass-period-us", "1500000"]


class Diagnostics(unittest.TestCase):

    def setUp(self):
        self.controller = start_controller(self)
        self.daemon = start_daemon(self, PASS_PAUSE + ["--service-port", free_port(),
                                                       "--rtsi-port", self.controller.port])
        self.service = self.daemon.service()

    def diag(self):
        return self.service.get_diagnostics()

    def wait_for(self, what, predicate, timeout=EVENT_TIMEOUT):
        """Polls get_diagnostics until predicate(d) holds; returns that d."""
        seen = []

        def check():
            d = self.diag()
            seen.append(d)
            return d if predicate(d) else None

        d = wait_until(check, timeout, step=0.02)
        self.assertTrue(d, "never %s; last diagnostics %s\n%s" % (what, seen[-1:], self.daemon.tail()))
        return d

    def test_states_and_figures_follow_the_sensor_and_the_controller(self):
        d = self.diag()
        self.assertFalse(d["configuration"]["configured"])
        self.assertEqual((d["sensor"]["state"], d["controller_input"]["state"], d["feedback"]["state"]),
                         ("idle", "idle", "idle"))

        name = unique_name("d")
        sensor = start_sensor(self, 1, name, rate_hz=500)
        self.assertEqual(self.service.set_config(1, "127.0.0.1", name), 1)
        d = self.wait_for("streaming with figures of a whole second", lambda d:
                          d["sensor"]["state"] == "streaming" and d["sensor"]["frames_per_s"] > 0
                          and d["controller_input"]["packages_sent_per_s"] > 0
                          and d["feedback"]["state"] == "receiving")
        self.assertEqual(d["configuration"], {"configured": True, "type_code": 1, "protocol": "XJCProtocol",
                                              "controller_host": "127.0.0.1", "port_path": "/dev/" + name,
                                              "source": "front_end", "generation": 1, "pass_generation": 1})
        sensor_part = d["sensor"]
        self.assertEqual(sensor_part["newest_values"], list(sensor.expected()))
        # Every frame taken is 16 bytes that were read; frames that straddle two chunks are read
        # but not taken.
        self.assertGreaterEqual(sensor_part["bytes_per_s"], 16 * sensor_part["frames_per_s"])
        self.assertLess(sensor_part["newest_frame_age_ms"], 200)
        self.assertEqual((sensor_part["failed_reads"], d["controller_input"]["failed_sends"]), (0, 0))
        self.assertGreater(d["feedback"]["packages_received_per_s"], 0)
        self.assertEqual(d["since_start"], {"engine_runs": 1, "run_endings": {}})

        # The sensor pauses: silent, with the newest frame ageing; it resumes: streaming.
        sensor.rate_hz = 0
        d = self.wait_for("silent", lambda d: d["sensor"]["state"] == "silent")
        self.assertGreaterEqual(d["sensor"]["newest_frame_age_ms"], 200)
        sensor.rate_hz = 500.0
        self.wait_for("streaming again", lambda d: d["sensor"]["state"] == "streaming")

        # The controller drops both connections: the link is lost and the run ends with its
        # reason counted; the feedback subscription starts again at once and the next pass
        # brings the input back.
        runs = self.diag()["since_start"]["engine_runs"]
        self.controller.drop_clients()
        d = self.wait_for("the input link lost", lambda d: d["controller_input"]["state"] == "lost"
                          and d["since_start"]["run_endings"].get("Controller connection lost") == 1)
        self.assertGreaterEqual(d["controller_input"]["failed_sends"], 1)
        d = self.wait_for("everything back", lambda d: d["controller_input"]["state"] == "up"
                          and d["sensor"]["state"] == "streaming" and d["feedback"]["state"] == "receiving")
        self.assertEqual(d["since_start"]["engine_runs"], runs + 1)

    def test_a_controller_that_cannot_be_reached(self):
        self.controller.stop()
        name = unique_name("e")
        start_sensor(self, 1, name)
        self.service.set_config(1, "127.0.0.1", name)
        d = self.wait_for("two failed runs", lambda d: d["since_start"]["run_endings"].get("Connect fail", 0) >= 2,
                          timeout=8.0)
        self.assertEqual(d["controller_input"]["state"], "failed")
        self.assertEqual(d["sensor"]["state"], "idle")  # never opened
        self.assertIn(d["feedback"]["state"], ("ended", "connecting"))
        self.assertEqual(d["controller_input"]["packages_sent"], 0)
        self.assertEqual(d["sensor"]["newest_values"], [])
        self.assertEqual(set(d["since_start"]["run_endings"]), {"Connect fail"})

    def test_a_sensor_that_fails(self):
        name = unique_name("h")
        sensor = start_sensor(self, 4, name)
        self.service.set_config(4, "127.0.0.1", name)
        self.wait_for("streaming", lambda d: d["sensor"]["state"] == "streaming")
        sensor.hangup()
        d = self.wait_for("failed", lambda d: d["sensor"]["state"] == "failed")
        self.assertEqual(d["sensor"]["failed_reads"], 1)  # the first ends the run
        self.assertEqual(d["controller_input"]["state"], "closed")
        self.assertEqual(d["since_start"]["run_endings"], {"Error from read: 0": 1})


if __name__ == "__main__":
    unittest.main()
