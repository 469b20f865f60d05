"""Sensors and lines that do what real ones do and the daemon must cope with: values whose bytes
look like a frame start, stray bytes on the line, bytes lost in an overrun, frames cut short, lone
marks, NaN and infinities from a float sensor, a sensor that falls silent, a sensor of another
type than configured. The testing build, with passes every fifth of a second."""

import math
import unittest

from e2e_support import (EVENT_TIMEOUT, CATALOGUE, FAST, BetweenSubstitutes, data_model, free_port, message_of,
                         start_controller, start_daemon, start_sensor, unique_name, wait_until)

SILENT = "No frame from the sensor for 500 ms"
CONTROLLER_SIDE = ("Connect fail", "Version check fail", "Controller connection lost")


def first_channel_is_the_mark(code, seed):
    """Values at rest whose first channel is exactly 20000, stored as the header pair 0x20 0x4E:
    every frame carries the mark twice, two bytes apart."""
    rest = data_model(code, "rest", seed=seed)
    return lambda: (20000,) + tuple(rest()[1:])


class SensorFaults(BetweenSubstitutes):

    def setUp(self):
        self.start()

    def test_no_package_carries_values_that_no_frame_held(self):
        """Every package at the controller against the frames the sensor logged, on lines that
        carry what real sensors and bad lines do. A frame that lost a byte is not logged."""
        near, rest = "near-pattern", "rest"
        every_type = [("values near the frame mark, stray bytes", code, near, {"stray_every": 0.25}, True)
                      for code in sorted(CATALOGUE)]
        cases = every_type + [
            # name, type, data model, faults of the line, frames expected through
            ("a byte lost in every 10th frame (an overrun)", 1, rest, {"lose_byte_every": 10}, True),
            ("a byte lost in every 10th frame (an overrun)", 0, rest, {"lose_byte_every": 10}, True),
            ("a byte lost in every 10th frame (an overrun)", 3, rest, {"lose_byte_every": 10}, True),
            ("a byte lost in every 10th frame (an overrun)", 5, rest, {"lose_byte_every": 10}, True),
            ("stray bytes led by the frame mark before every 10th frame", 1, rest, {"cut_frame_every": 10}, True),
            ("stray bytes led by the frame mark before every 10th frame", 6, rest, {"cut_frame_every": 10}, True),
            ("stray bytes led by the frame mark before every 10th frame", 3, rest, {"cut_frame_every": 10}, True),
            ("stray bytes led by the frame mark before every 10th frame", 5, rest, {"cut_frame_every": 10}, True),
            ("a frame and a lone mark, every 18 bytes", 1, rest, {"lone_mark_every": 1}, False),
            ("a lone mark after every 10th frame", 2, rest, {"lone_mark_every": 10}, True),
            ("the first channel holds the header pair", 1, first_channel_is_the_mark, {}, True),
            ("one byte of any value after every frame", 1, rest, {"extra_byte_every": 1}, True),
            ("one byte of any value after every frame", 0, rest, {"extra_byte_every": 1}, True),
            ("NaN or an infinity in every 7th frame", 3, rest, {"non_finite_every": 7}, True),
            ("NaN or an infinity in every 7th frame", 0, rest, {"non_finite_every": 7}, True),
            ("NaN or an infinity in every 7th frame", 6, rest, {"non_finite_every": 7}, True),
        ]
        for n, (name, code, model, faults, flowing) in enumerate(cases):
            with self.subTest(name, type=CATALOGUE[code].name):
                self.one_line(n, code, model, faults, flowing)
            # Each case's daemon and substitutes stop before the next case starts: twenty of them
            # streaming side by side would load the machine more than any test means to.
            self.doCleanups()

    def one_line(self, n, code, model, faults, flowing):
        t = CATALOGUE[code]
        controller = start_controller(self)
        # Silence is not the subject here: a substitute held up on a busy machine must not
        # end the run.
        daemon = start_daemon(self, FAST + ["--service-port", free_port(), "--rtsi-port", controller.port,
                                            "--silence-limit-us", "2000000"])
        values = model(code, n + 1) if callable(model) else data_model(code, model, seed=n + 1)
        sensor = start_sensor(self, code, unique_name("f%d" % n), rate_hz=400, frame_values=values, seed=n + 1,
                              frame_log=100000, **faults)
        service = daemon.service()
        self.assertEqual(service.set_config(code, "127.0.0.1", sensor.port_name), 1)
        if flowing:
            self.assertTrue(controller.wait_for(lambda: len(controller.input_values()) >= 1, EVENT_TIMEOUT), daemon.tail())
        self.assertTrue(sensor.wait_for_frames(sensor.frames_sent + 600, EVENT_TIMEOUT))
        self.assertTrue(sensor.strays_sent + sum(sensor.faults_sent.values()) >= 4 or callable(model))

        # The packages first: a frame the daemon has sent on may be logged by the substitute a
        # moment after its last byte went out, so the log is read once a later frame is in it.
        packages = controller.input_values()
        self.assertTrue(sensor.wait_for_frames(sensor.frames_sent + 1, EVENT_TIMEOUT))
        sent = {tuple(t.expected(raw)) for _, raw in sensor.sent_frames()}
        # Nothing is sent before the first frame is taken.
        first = next((i for i, (_, _, v) in enumerate(packages) if tuple(v) in sent), len(packages))
        wrong = [v for _, _, v in packages if tuple(v) not in sent]
        self.assertEqual(len(wrong), 0, "of %d packages, %d with values that no frame held, such as %r" % (
            len(packages), len(wrong), wrong[:2]))
        self.assertTrue(all(math.isfinite(x) for _, _, v in packages for x in v))
        if faults.get("non_finite_every"):
            self.assertGreater(service.get_diagnostics()["sensor"]["frames_not_finite"], 0)
        if not flowing:
            self.assertEqual(packages, [], "a frame taken from a line without a frame phase")
            return
        # Frames keep coming: the run never went the silence limit without one, and frames
        # reached the controller all along. With a fault in every 10th frame and about ten
        # frames to lock again, only a few per cent get through: the claim is that some do.
        self.assertEqual(first, 0)
        delivered = {tuple(v) for _, _, v in packages}
        self.assertGreater(len(delivered), max(3, len(sent) // 100))
        # No run ended on the sensor's side (a controller substitute held up on a busy machine may
        # end one on the controller's side, which is not the subject here).
        endings = service.get_diagnostics()["since_start"]["run_endings"]
        self.assertEqual({text: times for text, times in endings.items() if not text.startswith(CONTROLLER_SIDE)},
                         {}, daemon.tail())
        self.assertEqual(message_of(daemon), "Configuration is complete")

    def test_a_sensor_that_pauses_is_reported_and_started_again(self):
        t = CATALOGUE[2]
        name = unique_name("q")
        sensor = start_sensor(self, 2, name, rate_hz=400, frame_values=data_model(2, "rest"),
                              wait_for_command=True, frame_log=1000)
        self.configure(2, name)
        self.assertTrue(sensor.wait_for_frames(100, EVENT_TIMEOUT), self.daemon.tail())
        self.assertEqual(sensor.received(), t.start_command)
        sensor.pause(1.0)
        seen = wait_until(lambda: message_of(self.daemon) == SILENT, EVENT_TIMEOUT, step=0.01)
        self.assertTrue(seen, "status never %r\n%s" % (SILENT, self.daemon.tail()))
        self.daemon.wait_for_output(r"^%s$" % SILENT)
        # The next pass opens the port again and sends the start command again.
        self.assertTrue(sensor.wait_for_received(2 * len(t.start_command), EVENT_TIMEOUT), self.daemon.tail())
        self.assertEqual(sensor.received(), 2 * t.start_command)
        # Once the sensor streams again its frames reach the controller again.
        resumed = sensor.frames_sent
        self.assertTrue(sensor.wait_for_frames(resumed + 200, EVENT_TIMEOUT))
        later = {tuple(t.expected(raw)) for _, raw in sensor.sent_frames()[-150:]}
        self.assertTrue(self.controller.wait_for(
            lambda: any(tuple(v) in later for _, _, v in self.controller.input_values()[-300:]), 5.0))

    def test_a_sensor_of_another_type_gives_no_values_and_is_reported(self):
        name = unique_name("o")
        # A 16-bit sensor streaming while the daemon expects the 28-byte float type.
        sensor = start_sensor(self, 1, name, rate_hz=400, frame_values=data_model(1, "rest"))
        self.configure(0, name)
        # Bytes come, so the line is not silent: the status names what is likely wrong.
        wrong_type = "Bytes from the sensor but no KunWeiProtocol frame: check the sensor type and line speed"
        seen = wait_until(lambda: message_of(self.daemon) == wrong_type, EVENT_TIMEOUT, step=0.01)
        self.assertTrue(seen, "status never %r\n%s" % (wrong_type, self.daemon.tail()))
        # Every pass sends the configured type's start command again.
        start = CATALOGUE[0].start_command
        self.assertTrue(wait_until(lambda: sensor.received().count(start) >= 2, EVENT_TIMEOUT),
                        "%r\n%s" % (sensor.received(), self.daemon.tail()))
        # Nothing is sent before a run's first frame: no zeros in the sensor's place, and no
        # values from frames of another type.
        self.assertEqual([v for _, _, v in self.controller.input_values()], [])


if __name__ == "__main__":
    unittest.main()
