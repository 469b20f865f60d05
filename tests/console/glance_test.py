"""The web console tells the truth at a glance, on a laptop and on a phone, in headless Chromium
against the built daemon between the substitutes:

- opened while the daemon streams, the plot holds the last seconds at once, and the line under
  the status says what streams from where to where;
- a daemon that stops answering while the page is scrolled down: the warning is in view, every
  part of the page is greyed and says how old it is;
- a fresh daemon: the plot says there is nothing, the form's examples look like examples, the
  sensor card says why it is idle; a missing port is named on the sensor card;
- Apply says when the configuration is in force and streams, or that it already was;
- a type chosen by a script that fires only `change` stays chosen;
- at 360 and 390 px wide nothing scrolls sideways and the plot's newest end is in view."""

import signal
import time
import unittest

from halvorn.browser import Browser, missing
from halvorn.daemon import Daemon, emulator_prefix, free_port

from e2e_support import start_controller, start_sensor, unique_name

CODE = 1  # XJCProtocol: 16-byte frames at 115200 bit/s
browser = None


def setUpModule():
    global browser
    if not missing():
        browser = Browser()


def tearDownModule():
    if browser is not None:
        browser.close()


@unittest.skipIf(missing(), missing())
@unittest.skipIf(emulator_prefix(), "the console test streams with a native daemon")
class Glance(unittest.TestCase):

    def setUp(self):
        self.controller = start_controller(self)
        self.port = free_port()
        self.daemon = Daemon(["--config-poll-us", "20000", "--pass-period-us", "200000", "--service-port", self.port,
                              "--rtsi-port", self.controller.port], testing=True)
        self.addCleanup(self.daemon.close)
        self.daemon.wait_for_port()
        self.browser = browser
        self.addCleanup(self.reset_browser)
        self.logged = len(browser.log())

    def reset_browser(self):
        self.browser.driver.get("about:blank")  # no page polls on afterwards
        self.browser.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def script(self, code, *args):
        return self.browser.driver.execute_script(code, *args)

    def open(self):
        self.browser.driver.get("http://127.0.0.1:%d/" % self.port)
        self.assertTrue(self.browser.wait_for(lambda: self.script("return document.getElementById('type').options.length > 1"),
                                              10.0), "the page did not load the sensor types")

    def wait_for_text(self, element_id, predicate, timeout, what):
        found = self.browser.wait_for(lambda: predicate(self.browser.text(element_id)), timeout)
        self.assertTrue(found, "%s: %r; daemon:\n%s" % (what, self.browser.text(element_id), self.daemon.tail()))

    def stream(self):
        self.sensor = start_sensor(self, CODE, unique_name("glance"), rate_hz=500)
        self.daemon.service().set_config(CODE, "127.0.0.1", self.sensor.port_name)
        self.assertTrue(self.controller.wait_for(lambda: len(self.controller.input_values()) >= 750, 15.0),
                        self.daemon.tail())

    def test_opened_while_streaming_the_plot_is_full_and_the_summary_says_what_streams(self):
        self.stream()
        opened = time.time()
        self.open()
        plotted = self.browser.wait_for(lambda: (lambda d: d if len(d["times"]) >= 500 else None)(
            self.script("return window.halvornConsole.plotted()")), 3.0)
        self.assertTrue(plotted, "the plot does not start with what the daemon keeps")
        self.assertLess(plotted["times"][0], opened - 2.0, "the plot holds only what came after opening")
        # The empty state goes at the next redraw after the values came.
        self.assertTrue(self.browser.wait_for(lambda: not self.script("return window.halvornConsole.plotted()")["empty"],
                                              3.0), "the plot holds values and still shows its empty state")
        self.wait_for_text("summary", lambda t: t.startswith("Streaming ") and
                           ("from %s (type %d, XJCProtocol) to 127.0.0.1." % (self.sensor.port_name, CODE)) in t,
                           5.0, "the summary")
        self.assertEqual(self.browser.errors(self.logged), [])

    def test_scrolled_down_when_the_daemon_stops_answering_the_warning_is_in_view_and_all_is_greyed(self):
        self.stream()
        self.open()
        self.wait_for_text("summary", lambda t: t.startswith("Streaming "), 5.0, "the summary")
        self.script("document.getElementById('diagnostics-section').scrollIntoView()")
        self.assertGreater(self.script("return window.scrollY"), 300, "the page is too short to scroll")
        self.daemon.process.send_signal(signal.SIGSTOP)
        try:
            self.assertTrue(self.browser.wait_for(lambda: self.script(
                "return !document.getElementById('banner').hidden"), 6.0), "no word of a hung daemon")
            seen = self.script("""
                const r = document.getElementById('banner').getBoundingClientRect();
                const ages = [...document.querySelectorAll('.age')];
                const cards = [...document.querySelectorAll('.card dl')];
                return {top: r.top, bottom: r.bottom, height: innerHeight, stale: document.body.classList.contains('stale'),
                        ages: ages.map(a => [getComputedStyle(a).display, a.textContent]),
                        greyed: cards.map(c => getComputedStyle(c).filter),
                        chips: [...document.querySelectorAll('.chip')].map(c => c.textContent)};""")
        finally:
            self.daemon.process.send_signal(signal.SIGCONT)
        self.assertGreaterEqual(seen["top"], 0, seen)
        self.assertLessEqual(seen["bottom"], seen["height"], seen)
        self.assertTrue(seen["stale"])
        self.assertGreaterEqual(len(seen["ages"]), 8, "a section or card without its age")
        for display, text in seen["ages"]:
            self.assertNotEqual(display, "none")
            self.assertRegex(text, r"as of \d\d:\d\d:\d\d, \d+ s ago")
        self.assertTrue(seen["greyed"] and all("grayscale(1)" in f for f in seen["greyed"]), seen["greyed"])
        self.assertTrue(self.browser.wait_for(lambda: self.script(
            "return document.getElementById('banner').hidden && !document.body.classList.contains('stale')"), 6.0),
            "still shown as old after the daemon answers again")

    def test_a_fresh_daemon_says_what_is_missing_and_a_missing_port_is_named(self):
        self.open()
        self.wait_for_text("summary", lambda t: t.startswith("Waiting for a configuration"), 5.0, "the summary")
        shown = self.script("""
            const e = document.getElementById('plot-empty');
            return {empty: !e.hidden && getComputedStyle(e).display !== 'none', text: e.textContent,
                    charts: getComputedStyle(document.getElementById('forces')).visibility,
                    host: [document.getElementById('host').value, document.getElementById('host').placeholder],
                    port: [document.getElementById('port').value, document.getElementById('port').placeholder],
                    type: document.getElementById('type').selectedOptions[0].textContent,
                    hint: document.getElementById('config-hint').textContent,
                    sensor: document.querySelector('.card').textContent};""")
        self.assertTrue(shown["empty"], shown)
        self.assertIn("Nothing sent to the controller", shown["text"])
        self.assertEqual(shown["charts"], "hidden")
        self.assertEqual(shown["host"], ["", "e.g. 192.168.1.10"])
        self.assertEqual(shown["port"], ["", "e.g. ttyUSB0"])
        self.assertEqual(shown["type"], "choose the sensor type")
        self.assertIn("examples", shown["hint"])
        self.assertIn("waiting for a configuration", shown["sensor"])

        self.daemon.service().set_config(CODE, "127.0.0.1", "ttyHALVORNnowhere")
        self.wait_for_text("diagnostics", lambda t: "No matching serial port found : /dev/ttyHALVORNnowhere" in t, 5.0,
                           "the sensor card")
        self.wait_for_text("summary", lambda t: "No matching serial port found" in t, 5.0, "the summary")

    def test_apply_says_when_the_configuration_is_in_force_and_when_it_already_was(self):
        self.sensor = start_sensor(self, CODE, unique_name("glance"), rate_hz=500)
        # Configured with the wrong type first: the form shows what the daemon has.
        self.daemon.service().set_config(0, "127.0.0.1", self.sensor.port_name)
        self.open()
        self.assertTrue(self.browser.wait_for(lambda: self.script("return document.getElementById('type').value") == "0",
                                              5.0), "the form does not show the daemon's configuration")
        driver = self.browser.driver
        # Chosen by a script that fires change only, as an assistive tool may: it stays chosen,
        # though every poll would put back the daemon's configuration into an untouched form.
        self.script("const t = document.getElementById('type'); t.value = arguments[0];"
                    "t.dispatchEvent(new Event('change'))", str(CODE))
        time.sleep(0.8)  # more than two polls
        self.assertEqual(self.script("return document.getElementById('type').value"), str(CODE))
        driver.find_element("id", "apply").click()
        self.wait_for_text("config-result", lambda t: "in force since" in t and ", streaming " in t, 10.0,
                           "Apply does not say the configuration is in force and streams")
        said = self.browser.text("config-result")
        self.assertIn("from %s (type %d, XJCProtocol) to 127.0.0.1" % (self.sensor.port_name, CODE), said)
        self.assertTrue(self.controller.input_values(), "said streaming, and nothing reached the controller")

        runs = self.daemon.service().get_diagnostics()["since_start"]["engine_runs"]
        driver.find_element("id", "apply").click()
        self.wait_for_text("config-result", lambda t: "already runs" in t, 5.0, "the same configuration again")
        self.assertIn("nothing changed", self.browser.text("config-result"))
        self.assertEqual(self.daemon.service().get_diagnostics()["since_start"]["engine_runs"], runs)
        self.assertEqual(self.browser.errors(self.logged), [])

    def test_on_a_phone_nothing_scrolls_sideways_and_the_plot_ends_in_view(self):
        self.stream()
        for width in (360, 390):
            with self.subTest(width=width):
                self.browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": 844, "deviceScaleFactor": 1, "mobile": True})
                self.open()
                self.wait_for_text("summary", lambda t: t.startswith("Streaming "), 5.0, "the summary")
                measured = self.script("""
                    const canvases = [...document.querySelectorAll('#charts canvas')];
                    return {page: document.documentElement.scrollWidth, view: innerWidth,
                            plotRight: Math.max(...canvases.map(c => c.getBoundingClientRect().right)),
                            widest: [...document.querySelectorAll('main *')].filter(
                                e => e.getBoundingClientRect().right > innerWidth + 0.5).map(e => e.tagName + '#' + e.id)};""")
                self.assertEqual(measured["view"], width)
                self.assertLessEqual(measured["page"], width, measured)
                self.assertLessEqual(measured["plotRight"], width, measured)
                self.assertEqual(measured["widest"], [], measured)


if __name__ == "__main__":
    unittest.main()
