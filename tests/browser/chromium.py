"""Headless Chromium for the browser tests, and a local site to point it at.

Needs Chromium, its driver and Selenium from the system packages; nothing is downloaded.
"""

import functools
import http.server
import os
import shutil
import threading

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.remote.remote_connection import RemoteConnection

PAGE_LOAD_DEADLINE_S = 20
DRIVER_COMMAND_DEADLINE_S = 30


def start_browser(user_data_dir, extra_args=()):
    chromium = shutil.which("chromium")
    chromedriver = shutil.which("chromedriver")
    if not chromium or not chromedriver:
        raise AssertionError(
            "chromium and chromedriver must be on PATH (packages chromium, chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--no-proxy-server", "--user-data-dir=" + user_data_dir,
                *extra_args):
        options.add_argument(arg)
    # Chromium refuses to start its sandbox as root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # "ignore" leaves a page's dialog open for the test to inspect and answer; any other
    # behaviour would let the driver answer it first.
    options.set_capability("unhandledPromptBehavior", "ignore")
    options.ignore_local_proxy_environment_variables()
    RemoteConnection.set_timeout(DRIVER_COMMAND_DEADLINE_S)
    driver = webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)
    driver.set_page_load_timeout(PAGE_LOAD_DEADLINE_S)
    driver.set_script_timeout(DRIVER_COMMAND_DEADLINE_S)
    return driver


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def serve_directory(directory):
    """Serves `directory` on a free port of 127.0.0.1 until the returned server is shut down.

    Returns the server and the site's base URL, which ends with "/".
    """
    handler = functools.partial(QuietHandler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/"
