"""What the built daemon answers to a browser and to a scraper, by the names they use for it:

- a request a browser makes through a name that is not the machine's is refused on every path,
  so a rebound name reads nothing: also a page's plain GET over HTTP, which carries neither
  Origin nor fetch metadata, only what every browser sends (Accept-Language, its User-Agent);
  by an address, localhost, the machine's name or a name given with --allow-host it is served,
  and a scraper (no such header) is served by any name;
- every answer says nosniff, refusals included;
- the metrics count frames, bytes and feedback packages since start (the counters grow with the
  stream, beside the one-second gauges), every HELP text ends in a full stop, and the text
  passes promtool and the Python client's parser where they are installed."""

import http.client
import re
import shutil
import socket
import subprocess
import unittest
import xmlrpc.client

from halvorn.daemon import daemon_binary, emulator_prefix

from e2e_support import BetweenSubstitutes, Daemon, free_port, unique_name, wait_until

CALL = xmlrpc.client.dumps((), "get_message").encode()
PATHS = [("GET", "/", None), ("GET", "/metrics", None), ("GET", "/console.js", None), ("POST", "/RPC2", CALL),
         ("OPTIONS", "/RPC2", None), ("GET", "/nowhere", None)]
# What Chromium sends with a page's own fetch GET to a plain-HTTP name (no Origin, no fetch
# metadata: those go only to secure origins and localhost), as recorded from Chromium 120.
CHROME = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.0.0 Safari/537.36"
GET_FROM_PAGE = {"User-Agent": CHROME, "Accept": "*/*", "Accept-Encoding": "gzip, deflate",
                 "Accept-Language": "en-US,en;q=0.9"}
# ... and to localhost, where it adds the fetch metadata.
TYPED_URL = {"User-Agent": CHROME, "Accept-Language": "en-US,en;q=0.9", "Upgrade-Insecure-Requests": "1",
             "Sec-Fetch-Site": "none", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"}
PROMETHEUS = {"User-Agent": "Prometheus/2.42.0", "Accept-Encoding": "gzip",
              "Accept": "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                        "text/plain;version=0.0.4;q=0.5,*/*;q=0.1", "X-Prometheus-Scrape-Timeout-Seconds": "10"}


class BrowsersAndNames(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(["--service-port", free_port(), "--allow-host", "Robot1", "--allow-host",
                             "robot1.plant.example"], testing=True)
        cls.daemon.wait_for_port()
        cls.machine = socket.gethostname()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def request(self, method, path, body, headers):
        connection = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=5.0)
        self.addCleanup(connection.close)
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            connection.putheader(name, value)
        if body is not None:
            connection.putheader("Content-Type", "text/xml")
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        answer = connection.getresponse()
        return answer, answer.read()

    def test_a_browser_by_another_name_is_refused_on_every_path_and_a_scraper_is_not(self):
        port = self.daemon.port
        rebound = "rebound.attacker.example:%d" % port
        cases = [
            # (what, Host, extra headers, refused)
            ("a page's GET through a rebound name", rebound, GET_FROM_PAGE, True),
            ("a typed URL with a rebound name", rebound, TYPED_URL, True),
            ("a page's fetch through a rebound name", rebound,
             dict(GET_FROM_PAGE, **{"Origin": "http://" + rebound, "Sec-Fetch-Mode": "cors"}), True),
            ("only Sec-Fetch-Mode", rebound, {"Sec-Fetch-Mode": "cors"}, True),
            ("a page that set its own User-Agent", rebound, dict(GET_FROM_PAGE, **{"User-Agent": "curl/8.0"}), True),
            ("only a browser's User-Agent", rebound, {"User-Agent": CHROME}, True),
            ("a browser by the address", "127.0.0.1:%d" % port, GET_FROM_PAGE, False),
            ("a browser by localhost", "localhost:%d" % port, TYPED_URL, False),
            ("a browser by the machine's name", "%s:%d" % (self.machine, port), GET_FROM_PAGE, False),
            ("a browser by a name given with --allow-host", "robot1:%d" % port, TYPED_URL, False),
            ("the other name given, fully qualified", "ROBOT1.plant.example.:%d" % port, GET_FROM_PAGE, False),
            ("a name given, as part of another", "robot1.attacker.example:%d" % port, GET_FROM_PAGE, True),
            ("a scraper by any name", "prometheus-target.example:%d" % port, PROMETHEUS, False),
            ("a client without headers by any name", "robot9.example:%d" % port, {}, False),
        ]
        for what, host, headers, refused in cases:
            for method, path, body in PATHS:
                with self.subTest(what=what, method=method, path=path):
                    answer, text = self.request(method, path, body, dict(headers, Host=host))
                    self.assertEqual(answer.getheader("X-Content-Type-Options"), "nosniff")
                    if refused:
                        self.assertEqual(answer.status, 403, text)
                        self.assertIn(b"--allow-host", text)
                    else:
                        self.assertNotEqual(answer.status, 403, text)
                        if path in ("/", "/metrics"):
                            self.assertEqual(answer.status, 200)
        # A page of another site by the machine's own address is still refused by its Origin.
        answer, text = self.request("POST", "/RPC2", CALL, {"Host": "127.0.0.1:%d" % port,
                                                             "Origin": "http://attacker.example"})
        self.assertEqual(answer.status, 403, text)

    def test_the_option_takes_host_names_only(self):
        for wrong in ("", "robot1:4664", "http://robot1", "robot 1", "-robot"):
            with self.subTest(name=wrong):
                result = subprocess.run([*emulator_prefix(), daemon_binary(), "--allow-host", wrong],
                                        capture_output=True, text=True, timeout=10)
                self.assertEqual(result.returncode, 2, result)
                self.assertIn("--allow-host", result.stderr)


class Counters(BetweenSubstitutes):

    def metrics(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.rig.service_port, timeout=5.0)
        self.addCleanup(connection.close)
        connection.request("GET", "/metrics")
        answer = connection.getresponse()
        self.assertEqual(answer.getheader("X-Content-Type-Options"), "nosniff")
        return answer.read().decode()

    @staticmethod
    def sample(text, name):
        found = re.search(r"^%s (\S+)$" % re.escape(name), text, re.M)
        return float(found.group(1)) if found else None

    def test_counters_grow_with_the_stream_and_the_text_passes_the_checkers(self):
        self.start()
        sensor = self.rig.add_sensor(0, unique_name("counters"))
        self.rig.configure(0, sensor.port_name)
        self.assertTrue(wait_until(lambda: (self.sample(self.metrics(), "halvornd_sensor_frames_total") or 0) > 250),
                        self.rig.daemon.tail())
        first = self.metrics()
        self.assertTrue(wait_until(lambda: self.sample(self.metrics(), "halvornd_feedback_packages_received_total")
                                   > self.sample(first, "halvornd_feedback_packages_received_total") + 100))
        second = self.metrics()
        for name in ("halvornd_sensor_frames_total", "halvornd_sensor_read_bytes_total",
                     "halvornd_feedback_packages_received_total"):
            with self.subTest(counter=name):
                self.assertIn("# TYPE %s counter" % name, second)
                self.assertGreater(self.sample(second, name), self.sample(first, name))
        # A frame of type 0 is 14 bytes: every frame taken was read, bytes and all.
        self.assertGreaterEqual(self.sample(second, "halvornd_sensor_read_bytes_total"),
                                14 * self.sample(second, "halvornd_sensor_frames_total"))
        for gauge in ("halvornd_sensor_frames_per_second", "halvornd_sensor_bytes_per_second",
                      "halvornd_feedback_packages_received_per_second"):
            self.assertIn("# TYPE %s gauge" % gauge, second)
        helps = re.findall(r"^# HELP \S+ (.*)$", second, re.M)
        self.assertGreater(len(helps), 20)
        self.assertEqual([h for h in helps if not h.endswith(".")], [])
        self.check_with_promtool(second)
        self.check_with_the_python_client(second)

    def check_with_promtool(self, text):
        if shutil.which("promtool") is None:
            return  # scripts/setup.sh installs it (Debian's prometheus) where it can
        result = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout + result.stderr, "", "promtool's remarks")

    def check_with_the_python_client(self, text):
        try:
            from prometheus_client.parser import text_string_to_metric_families
        except ImportError:
            return  # scripts/setup.sh installs python3-prometheus-client
        families = {family.name: family for family in text_string_to_metric_families(text)}
        # The client names a counter without its _total, and its samples with it.
        for name in ("halvornd_sensor_frames", "halvornd_sensor_read_bytes", "halvornd_feedback_packages_received"):
            self.assertEqual(families[name].type, "counter", name)
            self.assertEqual([s.name for s in families[name].samples], [name + "_total"])
        self.assertTrue(all(family.documentation.endswith(".") for family in families.values()))


if __name__ == "__main__":
    unittest.main()
