"""The web console in headless Chromium, against the built daemon. Between the substitutes it
loads without an error, configures the daemon as a person would, plots exactly what the
controller received, follows a sensor pause, records every package of its span, says so when
the daemon stops answering and recovers when it is back. And no web page of another site can
configure the daemon or read its answers: not with a "no-cors" post, a form, a beacon or a CORS
request, and not through another site's name for the machine (DNS rebinding, played by the
browser's own resolver rules), not even with plain GETs; the console itself, opened by the
machine's address, can.

One browser serves both: starting one takes seconds."""

import csv
import http.server
import itertools
import os
import signal
import threading
import time
import unittest

from halvorn.browser import Browser, missing, selenium_select as Select
from halvorn.daemon import Daemon, emulator_prefix, free_port

from e2e_support import start_controller, start_sensor, unique_name

from halvorn import recording as halvorn_recording

CODE = 1  # XJCProtocol: 16-byte frames at 115200 bit/s
REBOUND = "rebound.halvorn.test"  # another site's name that the browser resolves to the loopback
browser = None


def setUpModule():
    global browser
    if not missing():
        browser = Browser(["--host-resolver-rules=MAP %s 127.0.0.1" % REBOUND])


def tearDownModule():
    if browser is not None:
        browser.close()


def ramp():
    """Raw values that change with every frame, so that every package can be told apart."""
    counter = itertools.count()

    def next_values():
        k = next(counter)
        return (k % 30000 - 15000, 9000 - k % 18000, (7 * k) % 20000 - 10000, k % 101, -(k % 97), k % 1000)
    return next_values


def contiguous_run(received, values):
    """Whether `values` (lists of six) appear one after the other in `received`."""
    starts = [i for i, v in enumerate(received) if v == values[0]]
    return any(received[s:s + len(values)] == values for s in starts)


@unittest.skipIf(missing(), missing())
@unittest.skipIf(emulator_prefix(), "the console test streams with a native daemon")
class Console(unittest.TestCase):

    def setUp(self):
        self.controller = start_controller(self)
        self.port = free_port()
        self.daemon = self.start_daemon()
        self.sensor = start_sensor(self, CODE, unique_name("console"), rate_hz=500, frame_values=ramp())
        self.browser = browser
        self.addCleanup(lambda: browser.driver.get("about:blank"))  # no page polls on afterwards
        self.logged = len(browser.log())

    def start_daemon(self):
        # Passes a second apart: a status the daemon sets between two passes stands long
        # enough for a page that polls four times a second, however busy the machine.
        daemon = Daemon(["--config-poll-us", "20000", "--pass-period-us", "1000000", "--service-port", self.port,
                         "--rtsi-port", self.controller.port], testing=True)
        self.addCleanup(daemon.close)
        daemon.wait_for_port()
        return daemon

    def script(self, code, *args):
        return self.browser.driver.execute_script(code, *args)

    def wait_for_text(self, element_id, predicate, timeout, what):
        found = self.browser.wait_for(lambda: predicate(self.browser.text(element_id)), timeout)
        self.assertTrue(found, "%s: %r; daemon:\n%s" % (what, self.browser.text(element_id), self.daemon.tail()))

    def test_a_person_configures_watches_records_and_loses_the_daemon(self):
        browser = self.browser
        browser.driver.get("http://127.0.0.1:%d/" % self.port)

        # Configure: the type by its name from the daemon's list, the host typed, the port from
        # the ports the daemon sees.
        self.assertTrue(browser.wait_for(lambda: self.script("return document.getElementById('type').options.length"), 5.0))
        options = self.script("return [...document.getElementById('type').options].filter(o => o.value)"
                              ".map(o => [o.value, o.text])")
        self.assertEqual([int(v) for v, _ in options][:-1], list(range(len(options) - 1)))
        self.assertEqual(int(options[-1][0]), -1)
        chosen = [v for v, text in options if "XJCProtocol" in text]
        self.assertEqual(chosen, [str(CODE)], options)
        ports = self.script("return [...document.getElementById('ports').options].map(o => o.value)")
        self.assertIn(self.sensor.port_name, ports)
        Select(browser.driver.find_element("id", "type")).select_by_value(chosen[0])
        browser.driver.find_element("id", "host").send_keys("127.0.0.1")
        browser.driver.find_element("id", "port").send_keys(self.sensor.port_name)
        browser.driver.find_element("id", "apply").click()
        self.wait_for_text("config-result", lambda t: "in force since" in t, 10.0, "no answer to Apply")
        self.wait_for_text("status", lambda t: t == "Configuration is complete", 5.0, "status")
        configuration = self.daemon.service().get_diagnostics()["configuration"]
        self.assertEqual((configuration["type_code"], configuration["controller_host"], configuration["port_path"]),
                         (CODE, "127.0.0.1", "/dev/" + self.sensor.port_name))

        # The plot holds every package, exactly the values the controller received.
        self.assertTrue(self.controller.wait_for(lambda: len(self.controller.input_values()) >= 500, 10.0),
                        self.daemon.tail())
        plotted = browser.wait_for(
            lambda: (lambda d: d if sum(t is not None for t in d["columns"][0]) >= 400 else None)(
                self.script("return window.halvornConsole.plotted()")), 10.0)
        self.assertTrue(plotted, "the plot does not fill")
        shown = [list(row) for row in zip(*plotted["columns"]) if row[0] is not None][-300:]
        received = [list(v) for _, _, v in self.controller.input_values()]
        self.assertTrue(contiguous_run(received, shown), "the plot's newest 300 points are not what the controller got")
        self.assertGreaterEqual(plotted["redraws"], 20, "too few redraws")
        self.assertEqual(browser.errors(self.logged), [], "errors while loading and streaming")
        self.assertEqual(self.script("return document.getElementById('link').textContent"), "daemon answers")

        # A recording from Start to Stop holds every package of its span, in halvornctl's columns.
        browser.driver.find_element("id", "record-start").click()
        time.sleep(2.0)
        browser.driver.find_element("id", "record-stop").click()
        browser.driver.find_element("id", "record-download").click()
        path = browser.downloaded()
        self.assertTrue(path, "nothing was downloaded")
        self.assertTrue(os.path.basename(path).startswith("halvornd-recording-") and path.endswith(".csv"), path)
        rows = halvorn_recording.read_csv(path)  # checks the header against halvornctl record's
        with open(path, newline="") as f:
            self.assertEqual(tuple(next(csv.reader(f))), halvorn_recording.CSV_HEADER)
        sequences = [seq for seq, _, _ in rows]
        self.assertGreater(len(rows), 300)
        self.assertEqual(sequences, list(range(sequences[0], sequences[0] + len(rows))))
        self.assertTrue(contiguous_run(received + [list(v) for _, _, v in self.controller.input_values()[len(received):]],
                                       [values for _, _, values in rows]))
        self.assertIn("none missed", browser.text("record-info"))

        # The status follows a sensor that falls silent, and comes back with it.
        self.sensor.pause(2.0)
        self.wait_for_text("status", lambda t: "No frame from the sensor" in t, 5.0, "status during the pause")
        self.wait_for_text("status", lambda t: t == "Configuration is complete", 5.0, "status after the pause")

        # A daemon that hangs, and one that is stopped and started again: the page says so
        # plainly and recovers by itself.
        logged = len(browser.log())
        shown = "const b = document.getElementById('banner'); return b.hidden ? '' : b.textContent"
        self.daemon.process.send_signal(signal.SIGSTOP)
        try:
            said = browser.wait_for(lambda: self.script(shown), 6.0)
            self.assertIn("does not answer", said, "no word of a hung daemon")
            self.assertIn("no answer within 3 s", said)
        finally:
            self.daemon.process.send_signal(signal.SIGCONT)
        self.assertTrue(browser.wait_for(lambda: not self.script(shown), 5.0), "still says the daemon is gone")
        self.daemon.stop()
        said = browser.wait_for(lambda: self.script(shown), 6.0)
        self.assertIn("does not answer", said, "no word of a stopped daemon")
        self.assertIn("daemon not answering", browser.text("link"))
        self.daemon = self.start_daemon()
        self.assertTrue(browser.wait_for(lambda: not self.script(shown), 5.0), browser.text("banner"))
        self.wait_for_text("status", lambda t: "no status yet" in t, 3.0, "the new daemon's status")
        unexpected = [e for e in browser.errors(logged) if "net::ERR_" not in e]
        self.assertEqual(unexpected, [], "errors beside the failed requests")


# What a hostile page tries; each returns what it could learn.
ATTEMPTS = {
    "no-cors post, text/plain": """
        await fetch(target + "RPC2", {method: "POST", mode: "no-cors", body: call,
                                      headers: {"Content-Type": "text/plain"}});
        return "sent";""",
    "no-cors post of a blob without a type": """
        await fetch(target, {method: "POST", mode: "no-cors", body: new Blob([call])});
        return "sent";""",
    "beacon": """
        return navigator.sendBeacon(target + "RPC2", new Blob([call], {type: "text/plain"})) ? "sent" : "refused";""",
    "form, text/plain": """
        const frame = document.createElement("iframe"); frame.name = "sink"; document.body.append(frame);
        const form = document.createElement("form");
        form.method = "POST"; form.action = target + "RPC2"; form.enctype = "text/plain"; form.target = "sink";
        const field = document.createElement("input"); field.name = call.slice(0, 30); field.value = call.slice(30);
        form.append(field); document.body.append(form); form.submit();
        await new Promise(r => frame.onload = r);
        return "sent";""",
    "cors post, text/xml": """
        try { const r = await fetch(target + "RPC2", {method: "POST", body: call, headers: {"Content-Type": "text/xml"}});
              return "read: " + await r.text(); }
        catch (e) { return "blocked"; }""",
    "cors read of the metrics": """
        try { const r = await fetch(target + "metrics"); return "read: " + await r.text(); }
        catch (e) { return "blocked"; }""",
}

SET_CONFIG = ('<?xml version="1.0"?><methodCall><methodName>set_config</methodName><params>'
              '<param><value><int>3</int></value></param><param><value><string>6.6.6.6</string></value></param>'
              '<param><value><string>ttyEVIL</string></value></param></params></methodCall>')


class _Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>another site</title><p>nothing to see</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipIf(missing(), missing())
class CrossSite(unittest.TestCase):

    def setUp(self):
        self.port = free_port()
        self.daemon = Daemon(["--service-port", self.port], testing=True)
        self.addCleanup(self.daemon.close)
        self.daemon.wait_for_port()
        site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Page)
        self.addCleanup(site.server_close)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        self.addCleanup(site.shutdown)
        self.site_port = site.server_address[1]
        self.browser = browser
        self.addCleanup(lambda: browser.driver.get("about:blank"))  # no page polls on afterwards
        self.logged = len(browser.log())

    def run_in_page(self, code, target):
        return self.browser.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; const target = arguments[0], call = arguments[1];"
            "(async () => {" + code + "})().then(done, e => done('error: ' + e));", target, SET_CONFIG)

    def assert_unconfigured(self, what):
        configuration = self.daemon.service().get_diagnostics()["configuration"]
        self.assertFalse(configuration["configured"], what)
        self.assertNotIn("xmlRpc call config", self.daemon.output(), what)

    def test_pages_of_other_sites_cannot_configure_or_read_and_the_console_can(self):
        driver = self.browser.driver
        daemon_url = "http://127.0.0.1:%d/" % self.port
        driver.get("http://127.0.0.1:%d/" % self.site_port)
        for name, code in ATTEMPTS.items():
            with self.subTest(attempt=name):
                outcome = self.run_in_page(code, daemon_url)
                self.assertFalse(str(outcome).startswith("read:"), outcome)
                self.assert_unconfigured(name)

        # Another site's name for this machine (DNS rebinding): not even the page is served, and
        # a script of that origin reads nothing, with a plain GET (which carries no Origin, and
        # over HTTP no fetch metadata) or a call.
        driver.get("http://%s:%d/" % (REBOUND, self.port))
        self.assertIn("--allow-host", driver.find_element("tag name", "body").text)
        for what, code in (("metrics", 'const r = await fetch("metrics");'),
                           ("page", 'const r = await fetch("console.js");'),
                           ("call", 'const r = await fetch("RPC2", {method: "POST", body: call, '
                                    'headers: {"Content-Type": "text/xml"}});')):
            with self.subTest(rebound=what):
                outcome = self.run_in_page("try { " + code + " return r.status + ' ' + await r.text(); }"
                                           " catch (e) { return 'blocked'; }", "")
                self.assertTrue(outcome.startswith("403 "), outcome)
        self.assert_unconfigured("rebound name")

        # The console itself, by the machine's address.
        driver.get(daemon_url)
        outcome = self.run_in_page("""
            const types = await XmlRpc.call("get_sensor_types");
            return String(await XmlRpc.call("set_config", [types[3].code, "10.1.2.3", "ttyUSB7"]));""", "")
        self.assertEqual(outcome, "1")
        configuration = self.daemon.service().get_diagnostics()["configuration"]
        self.assertEqual((configuration["type_code"], configuration["controller_host"], configuration["port_path"]),
                         (3, "10.1.2.3", "/dev/ttyUSB7"))


if __name__ == "__main__":
    unittest.main()
