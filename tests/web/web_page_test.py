"""The live web page in a real browser (Debian's chromium through chromium-driver, headless)
against the real server (vanesvc with its call log and HTTP dispatcher) and a simulated adapter
(vanectl simulate --stdin): a call appears at the top with the phonebook's name without a reload,
the search finds it, a restarted server brings the banner and takes it away again and the call
made meanwhile is shown, hostile text stays text; Japanese or English by the browser's languages,
a phone's width.

Run as: web_page_test.py <bin-dir> <web-dir>. Everything runs in a network namespace of the
test's own (when the system grants one) and on 127.0.0.1 only; every process started is ended
by its id. With RV_SCREENSHOT_DIR set, the page's pictures for the README are written there
(web-page.png, web-page-phone.png).
"""

import atexit
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

BIN_DIR = os.path.abspath(sys.argv[1])
WEB_DIR = os.path.abspath(sys.argv[2])
del sys.argv[1:3]
sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from isolation import enter_own_network_namespace, use_own_runtime_directory  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

BOUND = 30.0  # generous bound for anything awaited, in seconds
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Markup in what the network brings: a number within the adapter's 20 bytes, and a name in the
# phonebook for another number.
HOSTILE_NUMBER = "0<b>1</b><i>2</i>"
HOSTILE_NAME = "<img src=x onerror=\"document.title='owned'\">"

enter_own_network_namespace()

RUNTIME_BASE = tempfile.mkdtemp(prefix="ringvane-web-runtime-")
atexit.register(shutil.rmtree, RUNTIME_BASE, True)
use_own_runtime_directory(RUNTIME_BASE)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, bound=BOUND):
    deadline = time.monotonic() + bound
    while True:
        try:
            value = predicate()
        except (OSError, StaleElementReferenceException):
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


class Chain:
    """A program directory with the server, its call log, phonebook and web page; the simulator
    and the server running."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ringvane-web-")
        for name in ("vanesvc", "vanectl", "vanefilt.so"):
            src = os.path.join(BIN_DIR, name)
            try:
                os.link(src, os.path.join(self.dir, name))
            except OSError:
                shutil.copy2(src, os.path.join(self.dir, name))
        sim_port = free_port()
        self.tcp_port = free_port()
        self.http_port = free_port()
        with open(os.path.join(self.dir, "phonebook.csv"), "w") as f:
            f.write('number,name\n03-1234-5678,山田太郎\n090-1234-5678,鈴木花子 (携帯)\n'
                    '0120-333-444,"%s"\n' % HOSTILE_NAME.replace('"', '""'))
        ini = ("[Settings]\r\nlogDirName=logs\r\nlogLevel=4\r\nlogFileForcedWrites=false\r\n"
               "[NumberDisplayAdaptors]\r\nadaptorCount=1\r\nconnRetryInterval=1\r\n"
               "[NumberDisplayAdaptor.0]\r\ncommPortName=DEMO:127.0.0.1:%d\r\n"
               "[Dispatch.TCP]\r\nenabled=true\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\n"
               "bindPort=%d\r\nkeepAliveTimeout=90\r\nmaxClients=20\r\nclientFilter=\r\n"
               "adminFilter=\r\n"
               "[Dispatch.Multicast]\r\nenabled=false\r\n"
               "[Phonebook]\r\nfileName=phonebook.csv\r\n"
               "[CallLog]\r\nenabled=true\r\nfileName=calls.sqlite\r\nkeepDays=365\r\n"
               "maxCalls=100000\r\n"
               "[Dispatch.HTTP]\r\nenabled=true\r\nbacklog=16\r\nbindAddr=127.0.0.1\r\n"
               "bindPort=%d\r\ncertFile=\r\nkeyFile=\r\nusers=\r\nmaxClients=256\r\n"
               "webRoot=%s\r\n"
               % (sim_port, self.tcp_port, self.http_port, WEB_DIR))
        with open(os.path.join(self.dir, "vanesrv.ini"), "w", newline="") as f:
            f.write(ini)
        self.sim_out = open(os.path.join(self.dir, "simulator.out"), "w+")
        self.simulator = subprocess.Popen(
            [os.path.join(self.dir, "vanectl"), "simulate", "--listen",
             "127.0.0.1:%d" % sim_port, "--stdin"],
            stdin=subprocess.PIPE, stdout=self.sim_out, stderr=subprocess.STDOUT, text=True)
        self.server = None
        self.server_out = None
        try:
            self.start_server()
        except BaseException:
            self.close()
            raise

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.http_port

    def api(self, path):
        with urllib.request.urlopen(self.url + path, timeout=BOUND) as answer:
            return json.load(answer)

    def opened_logs(self):
        """How often the server's log says that the call log opened its file."""
        logs = os.path.join(self.dir, "logs")
        mark = "%s を開きました" % os.path.join(self.dir, "calls.sqlite")
        count = 0
        for name in os.listdir(logs) if os.path.isdir(logs) else []:
            if name.startswith("vanesrv.") and name[8:16].isdigit():
                with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                    count += f.read().count(mark)
        return count

    def start_server(self):
        if self.server_out:
            self.server_out.close()
        opened = self.opened_logs()
        self.server_out = open(os.path.join(self.dir, "server.out"), "w+")
        self.server = subprocess.Popen([os.path.join(self.dir, "vanesvc")],
                                       stdout=self.server_out, stderr=subprocess.STDOUT)
        # The page reads the call log: not before the log has opened its file.
        wait_until(lambda: self.opened_logs() > opened, "the call log to open its file")

        # Calls placed before the server's adapter has connected to the simulator reach no one.
        def adapter_open():
            if self.server.poll() is not None:
                raise AssertionError("the server ended: " + self.log(self.server_out))
            try:
                adapters = self.api("api/adapters")["adapters"]
            except (OSError, ValueError):
                return False
            return adapters and adapters[0]["state"] == "open"
        wait_until(adapter_open, "the server's web API and its adapter")

    def stop_server(self):
        self.server.terminate()
        self.server.wait(BOUND)

    @staticmethod
    def log(f):
        f.flush()
        f.seek(0)
        return f.read()

    def call(self, number):
        self.simulator.stdin.write(number + "\n")
        self.simulator.stdin.flush()

    def logged(self, number):
        """The call log's newest call of `number`, once there is one."""
        def find():
            for call in self.api("api/calls?limit=20")["calls"]:
                if call["number"] == number:
                    return call
            return None
        return wait_until(find, "the call of %s in the log" % number)

    def close(self):
        self.simulator.stdin.close()
        for proc in (self.server, self.simulator):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(BOUND)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.sim_out.close()
        if self.server_out:
            self.server_out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def browser(language, width, height):
    """Headless chromium preferring `language`, in a profile folder of its own."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="ringvane-web-profile-", dir=RUNTIME_BASE)
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-background-networking", "--user-data-dir=" + profile,
                "--lang=" + language.split(",")[0], "--window-size=%d,%d" % (width, height)):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"intl.accept_languages": language})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_script_timeout(BOUND)
    if width < 500:
        # A window is never that narrow: the page is shown as a phone shows it.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": True})
    return driver


def rows(driver, body_id):
    return driver.find_elements(By.CSS_SELECTOR, "#%s tr" % body_id)


def row_of(driver, body_id, number):
    """The row of `number` in a list, once it is there."""
    def find():
        for row in rows(driver, body_id):
            if row.find_element(By.CLASS_NAME, "number").text == number:
                return row
        return None
    return wait_until(find, "the row of %s in #%s" % (number, body_id))


class LivePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chain = Chain()
        cls.driver = browser("ja", 1100, 800)
        cls.wait = WebDriverWait(cls.driver, BOUND)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.chain.close()

    def open_page(self):
        d = self.driver
        d.get(self.chain.url)
        self.wait.until(lambda d: d.execute_script(
            "return document.getElementById('history-status').textContent === ''"))
        # Whatever the page is until the next load: a reload would lose it.
        d.execute_script("window.ringvaneTestMark = 'same page'")

    def assert_same_page(self):
        self.assertEqual(self.driver.execute_script("return window.ringvaneTestMark"),
                         "same page")

    def test_a_call_appears_with_its_name_and_the_search_finds_it(self):
        d = self.driver
        self.open_page()
        self.assertEqual(d.find_element(By.TAG_NAME, "h1").text, "Ringvane 着信")
        self.assertIn("動作中", d.find_element(By.ID, "adapters").text)

        self.chain.call("03-1234-5678")
        row = row_of(d, "today-calls", "0312345678")
        self.assertEqual(row.find_element(By.CLASS_NAME, "name").text, "山田太郎")
        self.assertEqual(rows(d, "today-calls")[0], row)  # at the top
        self.assertEqual(row_of(d, "history-calls", "0312345678"),
                         rows(d, "history-calls")[0])
        self.assertIn("0312345678 山田太郎", d.find_element(By.ID, "announce").text)
        self.assert_same_page()

        # A withheld number shows vanectl's word for its kind.
        self.chain.call("P")
        self.wait.until(lambda d: rows(d, "today-calls")[0]
                        .find_element(By.CLASS_NAME, "kind").text == "非通知")

        q = d.find_element(By.ID, "q")
        q.send_keys("1234-5678")
        q.send_keys(Keys.ENTER)
        self.wait.until(lambda d: d.find_element(By.ID, "history-title").text ==
                        "「1234-5678」の検索結果")
        self.wait.until(lambda d: rows(d, "history-calls") and all(
            r.find_element(By.CLASS_NAME, "number").text == "0312345678"
            for r in rows(d, "history-calls")))
        d.find_element(By.ID, "search-clear").click()
        self.wait.until(lambda d: d.find_element(By.ID, "history-title").text == "履歴")
        self.assert_same_page()

    def test_hostile_number_and_name_are_shown_as_text(self):
        d = self.driver
        self.open_page()
        self.chain.call(HOSTILE_NUMBER)
        self.chain.call("0120333444")
        row = row_of(d, "today-calls", HOSTILE_NUMBER)
        named = row_of(d, "today-calls", "0120333444")
        self.assertEqual(named.find_element(By.CLASS_NAME, "name").text, HOSTILE_NAME)
        # Nothing of it became markup: no element in the cells, no image, the title unchanged.
        for cell in (row.find_element(By.CLASS_NAME, "number"),
                     named.find_element(By.CLASS_NAME, "name")):
            self.assertEqual(cell.find_elements(By.XPATH, "./*"), [])
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "main img, main b, main i"), [])
        self.assertEqual(d.title, "Ringvane 着信")
        # The same after a reload, from the API's list rather than the event stream.
        self.open_page()
        row_of(d, "history-calls", HOSTILE_NUMBER)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "main img, main b, main i"), [])
        self.assertEqual(d.title, "Ringvane 着信")

    def test_restarted_server_banner_comes_and_goes_and_the_missed_call_is_shown(self):
        d = self.driver
        chain = self.chain
        self.open_page()
        banner = d.find_element(By.ID, "banner")
        self.assertFalse(banner.is_displayed())

        chain.stop_server()
        self.wait.until(lambda d: banner.is_displayed())
        # The browser stays away from the server until the call is in the log: what it shows
        # of the call comes from the replay of what it missed.
        d.execute_cdp_cmd("Network.enable", {})
        d.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        try:
            chain.start_server()
            chain.call("0398765432")
            chain.logged("0398765432")
        finally:
            d.execute_cdp_cmd("Network.emulateNetworkConditions", {
                "offline": False, "latency": 0, "downloadThroughput": -1,
                "uploadThroughput": -1})
        self.wait.until(lambda d: not banner.is_displayed())
        row_of(d, "today-calls", "0398765432")
        row_of(d, "history-calls", "0398765432")
        self.assert_same_page()
        # Each call once, though the stream started again.
        numbers = [r.find_element(By.CLASS_NAME, "number").text for r in rows(d, "today-calls")]
        self.assertEqual(numbers.count("0398765432"), 1)

    def test_the_page_loads_nothing_from_elsewhere_and_breaks_no_rule_of_its_own(self):
        d = self.driver
        d.get_log("browser")  # what the tests before left
        self.open_page()
        problems = [e for e in d.get_log("browser")
                    if e["level"] == "SEVERE" and "api/events" not in e["message"]]
        self.assertEqual(problems, [])
        sources = d.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)")
        for source in sources:
            self.assertTrue(source.startswith(self.chain.url), source)


class Languages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chain = Chain()

    @classmethod
    def tearDownClass(cls):
        cls.chain.close()

    def test_english_when_the_browser_prefers_it_and_a_phone_gets_cards(self):
        for number in ("P", "03-1234-5678", "C"):
            self.chain.call(number)
        self.chain.logged("C")
        d = browser("en-US,en,ja", 390, 844)
        try:
            d.get(self.chain.url)
            row = row_of(d, "today-calls", "0312345678")
            self.assertEqual(d.find_element(By.TAG_NAME, "h1").text, "Ringvane calls")
            self.assertEqual(d.execute_script("return document.documentElement.lang"), "en")
            self.assertEqual(rows(d, "today-calls")[0].find_element(By.CLASS_NAME, "kind").text,
                             "Public phone")
            self.assertEqual(row.find_element(By.CLASS_NAME, "name").text, "山田太郎")
            # A phone: no column heads, nothing wider than the screen.
            self.assertFalse(d.find_element(By.CSS_SELECTOR, "#today thead").is_displayed())
            self.assertLessEqual(
                d.execute_script("return document.documentElement.scrollWidth"),
                d.execute_script("return window.innerWidth"))
            self.take_pictures(d)

            # The adapter's simulator goes away: the page shows the adapter lost as it happens.
            adapter = d.find_element(By.CSS_SELECTOR, "#adapters li")
            self.assertEqual(adapter.get_attribute("data-state"), "open")
            self.chain.simulator.terminate()
            self.chain.simulator.wait(BOUND)
            wait_until(lambda: d.find_element(By.CSS_SELECTOR, "#adapters li .state").text ==
                       "lost", "the adapter shown lost")
            self.assertEqual(d.execute_script("return window.performance.navigation.type"), 0)
        finally:
            d.quit()

    def take_pictures(self, phone):
        where = os.environ.get("RV_SCREENSHOT_DIR")
        if not where:
            return
        # The README's pictures: Japanese, as the product.
        for driver, name in ((browser("ja", 1100, 720), "web-page.png"),
                             (browser("ja", 390, 844), "web-page-phone.png")):
            try:
                driver.get(self.chain.url)
                row_of(driver, "today-calls", "0312345678")
                self.chain.call("090-1234-5678")
                row_of(driver, "today-calls", "09012345678")
                driver.save_screenshot(os.path.join(where, name))
            finally:
                driver.quit()


if __name__ == "__main__":
    unittest.main()
