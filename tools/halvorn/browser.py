"""Headless Chromium from Debian (chromium, chromium-driver), driven with python3-selenium, for
tests of the web console in a real browser. Nothing is fetched: the browser and its driver are
Debian's, and every page is on the loopback.

    with Browser(downloads=True) as browser:
        browser.driver.get("http://127.0.0.1:%d/" % port)
        browser.errors()      # what the page logged as errors
"""

import glob
import os
import shutil
import tempfile

from halvorn.waiting import wait_until

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# A browser that talks to nothing but the pages it is sent to, in a profile of its own.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--window-size=1400,1400"]


def missing():
    """Why no browser test can run here, or None."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return "%s is not installed (scripts/setup.sh installs chromium and chromium-driver)" % path
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed (scripts/setup.sh installs it)"
    return None


def selenium_select(element):
    """Selenium's helper for a <select>: choose as a person does."""
    from selenium.webdriver.support.select import Select
    return Select(element)


class Browser:
    """One headless Chromium with a fresh profile; extra_flags go to the browser (e.g.
    --host-resolver-rules). Downloads land in self.download_dir."""

    def __init__(self, extra_flags=()):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self._folder = tempfile.mkdtemp(prefix="halvorn-browser-")
        self.download_dir = os.path.join(self._folder, "downloads")
        os.mkdir(self.download_dir)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in FLAGS + list(extra_flags):
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + os.path.join(self._folder, "profile"))
        options.add_experimental_option("prefs", {"download.default_directory": self.download_dir,
                                                  "download.prompt_for_download": False})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self._log_path = os.path.join(self._folder, "chromedriver.log")
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=self._log_path), options=options)
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(30)
        self.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.download_dir})
        self._log = []

    def log(self):
        """Everything the pages logged so far (each entry once): dicts with level and message."""
        self._log.extend(self.driver.get_log("browser"))
        return list(self._log)

    def errors(self, since=0):
        """Messages of errors logged after the first `since` entries of log()."""
        return [entry["message"] for entry in self.log()[since:] if entry["level"] == "SEVERE"]

    def wait_for(self, predicate, timeout, step=0.05):
        """Calls predicate until it returns something true; returns its last result."""
        return wait_until(predicate, timeout, step)

    def text(self, element_id):
        return self.driver.execute_script("return document.getElementById(arguments[0]).textContent", element_id)

    def downloaded(self, timeout=10.0):
        """The path of the one finished download."""
        def finished():
            files = [f for f in glob.glob(os.path.join(self.download_dir, "*")) if not f.endswith(".crdownload")]
            return files[0] if files else None
        return self.wait_for(finished, timeout)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self._folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
