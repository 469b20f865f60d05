"""The controller link as the controller sees it: no values from the null type, feedback that
comes back after every drop, refused inputs reported instead of streamed into, short feedback
packages dropped. The testing build with passes every fifth of a second."""

import unittest

from e2e_support import (EVENT_TIMEOUT, FEEDBACK, BetweenSubstitutes, message_of, six_decimals, start_sensor,
                         unique_name, wait_until)

LATER = [9.0, 8.0, 7.0, 6.0, 5.0, 4.0]


class ControllerTruth(BetweenSubstitutes):

    def feedback_is(self, values, timeout=EVENT_TIMEOUT):
        return wait_until(lambda: self.service.get_actual_TCP_force() == six_decimals(values), timeout)

    def input_subscriptions(self):
        return [s for s in self.controller.subscriptions() if s.kind == "input"]

    def streamed(self, sensor, minimum=20, timeout=EVENT_TIMEOUT):
        expected = list(sensor.expected())
        return self.controller.wait_for(
            lambda: len([v for _, _, v in self.controller.input_values() if list(v) == expected]) >= minimum,
            timeout)

    def test_null_type_sends_nothing_and_its_feedback_comes_back_after_drops(self):
        self.start()
        name = unique_name("n")
        sensor = start_sensor(self, 1, name)  # a device whose name matches
        self.configure(-1, name)
        self.assertTrue(self.feedback_is(FEEDBACK["actual_TCP_force"]), self.daemon.tail())
        for values in (LATER, FEEDBACK["actual_TCP_force"]):
            self.controller.drop_clients()
            self.controller.set_outputs({"actual_TCP_force": values})
            self.assertTrue(self.feedback_is(values), self.daemon.tail())
        self.assertEqual(self.input_subscriptions(), [])
        self.assertEqual(self.controller.inputs(), [])

        # The main loop is free: a sensor type configured now streams from the next pass.
        self.configure(1, name)
        self.assertTrue(self.streamed(sensor), self.daemon.tail())

    def test_recipe_ids_from_zero_feedback_comes_back_after_a_drop(self):
        self.start(recipe_ids_from_zero=True)
        name = unique_name("r")
        sensor = start_sensor(self, 2, name)
        self.configure(2, name)
        self.assertTrue(self.streamed(sensor), self.daemon.tail())
        self.assertTrue(self.feedback_is(FEEDBACK["actual_TCP_force"]), self.daemon.tail())
        self.assertIn(0, [s.recipe_id for s in self.controller.subscriptions()])

        self.controller.drop_clients()
        self.controller.set_outputs({"actual_TCP_force": LATER})
        self.assertTrue(self.feedback_is(LATER), self.daemon.tail())

    def test_a_refused_input_is_reported_and_taken_once_free(self):
        cases = [
            ({"in_use": "external_force_torque"}, "Controller input external_force_torque is in use"),
            ({"not_found": "external_force_torque"}, "Controller input external_force_torque not found"),
            ({"input_recipe_id": 255}, "Controller input subscription failed"),
            ({"bare_subscribe_reply": True}, "Controller input subscription failed"),
        ]
        for faults, message in cases:
            with self.subTest(message=message, faults=faults):
                self.start(**faults)
                name = unique_name("i")
                sensor = start_sensor(self, 1, name)
                self.configure(1, name)
                self.assertTrue(wait_until(lambda: message_of(self.daemon) == message, EVENT_TIMEOUT),
                                "status %r\n%s" % (message_of(self.daemon), self.daemon.tail()))
                # Passes go on asking, and nothing is streamed meanwhile.
                self.assertTrue(wait_until(lambda: len(self.input_subscriptions()) >= 2, EVENT_TIMEOUT))
                self.assertEqual(self.controller.input_values(), [])

                self.controller.set_faults(in_use=None, not_found=None, input_recipe_id=None,
                                           bare_subscribe_reply=False)
                self.assertTrue(self.streamed(sensor), self.daemon.tail())
                self.daemon.close()
                sensor.stop()
                self.controller.stop()

    def test_short_feedback_packages_change_nothing(self):
        self.start()
        self.configure(-1, unique_name("s"))
        self.assertTrue(wait_until(lambda: self.service.get_ft_raw_wrench()
                                   == six_decimals(FEEDBACK["ft_raw_wrench"]), 5.0), self.daemon.tail())
        # The new force arrives whole, the wrench is cut short in every package.
        self.controller.set_faults(short_data=8)
        self.controller.set_outputs({"actual_TCP_force": LATER, "ft_raw_wrench": [1, 1, 1, 1, 1, 1]})
        sent = self.controller.data_packages_sent()
        self.assertTrue(self.controller.wait_for(lambda: self.controller.data_packages_sent() >= sent + 100, EVENT_TIMEOUT))
        self.assertEqual(self.service.get_actual_TCP_force(), six_decimals(FEEDBACK["actual_TCP_force"]))
        self.assertEqual(self.service.get_ft_raw_wrench(), six_decimals(FEEDBACK["ft_raw_wrench"]))
        self.assertEqual(self.daemon.output().count("Feedback data package too short"), 1, self.daemon.tail())

        self.controller.set_faults(short_data=0)
        self.assertTrue(self.feedback_is(LATER), self.daemon.tail())

    def test_an_output_the_controller_does_not_know_stays_empty_and_is_said_once(self):
        self.start(not_found="actual_TCP_force")
        self.configure(-1, unique_name("f"))
        self.assertTrue(wait_until(lambda: self.service.get_ft_raw_wrench()
                                   == six_decimals(FEEDBACK["ft_raw_wrench"]), EVENT_TIMEOUT), self.daemon.tail())
        sent = self.controller.data_packages_sent()
        self.assertTrue(self.controller.wait_for(lambda: self.controller.data_packages_sent() >= sent + 100, EVENT_TIMEOUT))
        # Not "0.000000,...": the controller measured nothing there.
        self.assertEqual(self.service.get_actual_TCP_force(), "")
        output = self.daemon.output()
        self.assertEqual(output.count("Controller output actual_TCP_force not available: NOT_FOUND"), 1, self.daemon.tail())
        self.assertNotIn("unknown data type", output)


if __name__ == "__main__":
    unittest.main()
