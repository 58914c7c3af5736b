"""Loads the share page of a running morv in headless Chromium and checks what a visitor meets.

Usage: share_page_test.py <path to morv> [unittest options]
   or: MORV=<path to morv> share_page_test.py [unittest options]

Needs Chromium, its driver and Selenium from the system packages; nothing is downloaded.
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.common.exceptions import (
    NoAlertPresentException,
    TimeoutException,
    WebDriverException,
)
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

from chromium import serve_directory, start_browser

MORV_PORT = 8080
PROMPT_TEXT = "Enter your token:"
TITLE = "Morv v"
TOKEN = "s3cret-token"

START_DEADLINE_S = 10
DIALOG_DEADLINE_S = 10

morv_binary = os.environ.get("MORV", "")


def port_accepts_connections(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class BrowserTestCase(unittest.TestCase):
    """Owns one headless browser per test class, started with `browser_args`."""

    browser_args = ()

    @classmethod
    def setUpClass(cls):
        cls.user_data_dir = tempfile.TemporaryDirectory(ignore_cleanup_errors=True)
        cls.addClassCleanup(cls.user_data_dir.cleanup)
        cls.driver = start_browser(cls.user_data_dir.name, cls.browser_args)
        cls.addClassCleanup(cls.driver.quit)

    def tearDown(self):
        # A failed check can leave a dialog open, which would block the next navigation.
        close_dialog(self.driver)

    def open_dialog(self, url):
        """Navigates to `url` and returns the dialog that its page opens while loading."""
        try:
            self.driver.get(url)
        except TimeoutException:
            pass  # the page is still loading behind its open dialog
        try:
            return WebDriverWait(self.driver, DIALOG_DEADLINE_S).until(
                expected_conditions.alert_is_present())
        except TimeoutException:
            self.fail(f"{url}: no dialog within {DIALOG_DEADLINE_S} s")

    def assert_share_page(self, url):
        """Answers the token prompt of the page at `url` once and dismisses it once."""
        dialog = self.open_dialog(url)
        self.assertEqual(dialog.text, PROMPT_TEXT)
        try:
            dialog.send_keys(TOKEN)
        except WebDriverException as e:
            self.fail(f"the dialog takes no text, so it is no prompt: {e.msg}")
        dialog.accept()
        self.assertEqual(self.driver.title, TITLE)
        # Even a driver that typed into any dialog would get undefined from an alert, true from a
        # confirm: only a prompt gives back the text.
        self.assertEqual(self.driver.execute_script("return userInput;"), TOKEN)

        dialog = self.open_dialog(url)
        self.assertEqual(dialog.text, PROMPT_TEXT)
        dialog.dismiss()
        self.assertEqual(self.driver.title, TITLE)
        # Selenium reads undefined as None as well, so the comparison is made in the page.
        self.assertIsNone(self.driver.execute_script("return userInput;"))
        self.assertTrue(self.driver.execute_script("return userInput === null;"))


def close_dialog(driver):
    try:
        driver.switch_to.alert.dismiss()
    except NoAlertPresentException:
        pass


class SharePageTest(BrowserTestCase):
    """The page as the real program serves it."""

    def setUp(self):
        self.assertTrue(morv_binary, "pass the path of morv as the first argument or in MORV")
        self.assertFalse(port_accepts_connections(MORV_PORT),
                         f"port {MORV_PORT} is taken before morv starts")
        self.output = tempfile.TemporaryFile()
        self.addCleanup(self.output.close)
        self.morv = subprocess.Popen([morv_binary, "shared.txt"], stdin=subprocess.DEVNULL,
                                     stdout=self.output, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_morv)
        deadline = time.monotonic() + START_DEADLINE_S
        while not port_accepts_connections(MORV_PORT):
            if self.morv.poll() is not None:
                self.fail(f"morv ended with status {self.morv.returncode}: {self.output_text()}")
            if time.monotonic() > deadline:
                self.fail(f"morv did not listen on port {MORV_PORT} within "
                          f"{START_DEADLINE_S} s: {self.output_text()}")
            time.sleep(0.05)

    def stop_morv(self):
        if self.morv.poll() is None:
            self.morv.kill()
        self.morv.wait(timeout=START_DEADLINE_S)

    def output_text(self):
        self.output.seek(0)
        return self.output.read().decode(errors="replace")

    def test_asks_for_token_and_keeps_the_answer(self):
        self.assert_share_page(f"http://127.0.0.1:{MORV_PORT}/")
        self.assertIsNone(self.morv.poll(), self.output_text())


GOOD_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<title>Morv v</title>
</head>
<body>
</body>
<script>
const userInput = prompt("Enter your token:");
</script>
</html>
"""

# Each page differs from GOOD_PAGE in one way that a visitor would see or that loses the answer.
DOCTORED_PAGES = {
    "alert": GOOD_PAGE.replace("prompt(", "alert("),
    "confirm": GOOD_PAGE.replace("prompt(", "confirm("),
    "prompt text": GOOD_PAGE.replace(PROMPT_TEXT, "Enter your token"),
    "title": GOOD_PAGE.replace("<title>Morv v</title>", "<title>Morv v1</title>"),
    "answer turned into text": GOOD_PAGE.replace(
        'prompt("Enter your token:")', 'String(prompt("Enter your token:"))'),
}


class CheckRejectsDoctoredPagesTest(BrowserTestCase):
    """The checks above, run against pages that are wrong in one way each."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.site = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.site.cleanup)
        with open(os.path.join(cls.site.name, "good.html"), "w", encoding="utf-8") as f:
            f.write(GOOD_PAGE)
        for i, page in enumerate(DOCTORED_PAGES.values()):
            with open(os.path.join(cls.site.name, f"{i}.html"), "w", encoding="utf-8") as f:
                f.write(page)
        cls.server, cls.base = serve_directory(cls.site.name)
        cls.addClassCleanup(cls.server.server_close)
        cls.addClassCleanup(cls.server.shutdown)

    def test_accepts_the_good_page(self):
        self.assert_share_page(self.base + "good.html")

    def test_rejects_each_doctored_page(self):
        for i, name in enumerate(DOCTORED_PAGES):
            with self.subTest(name):
                with self.assertRaises(AssertionError):
                    self.assert_share_page(f"{self.base}{i}.html")
                close_dialog(self.driver)


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and not args[0].startswith("-"):
        morv_binary = args.pop(0)
    unittest.main(argv=[sys.argv[0]] + args)
