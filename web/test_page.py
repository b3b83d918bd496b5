#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Tests the page in headless Chromium, opened from disk: for each model the
sample image downloads byte for byte as the console tool writes it, with
the console tool's messages; bad inputs show the tool's message and
download nothing; runs follow each other in one page; and the browser asks
for nothing beyond the page itself. Prints how long a 9,999,999-byte image
takes from the click to the finished download.

Usage: test_page.py PAGE CONSOLE_TAGWRAP SAMPLE [--screenshot PNG]
Exits 77 when Chromium, its driver or Selenium is missing, unless
TAGWRAP_REQUIRE_TOOLS is set.
"""
import argparse
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

# The models as users and devices know them, in the order of the usage text.
MODELS = [
    ("wla-g54", "WLA-G54 2.05 1.02"),
    ("wla-g54c", "WLA-B11C 2.20 1.05"),
    ("wla2-g54c", "WLA2-G54C 2.23 1.05"),
    ("wla2-g54l", "WLA2-G54L 2.24 1.00"),
    ("wbr-g54", "WBR-B11 2.20 1.16"),
    ("wbr2-g54", "WBR2-G54 2.30 6.03"),
    ("wbr2-g54s", "WBR2-G54S 2.30 6.10"),
    ("wli-tx4-g54hp", "WLI-TX4-G54HP 2.50 2.03"),
    ("wli3-tx1-g54", "WLI3-TX1-G54 2.30 1.07"),
    ("wzr-rs-g54", "WZR-RS-G54 2.32 1.01"),
]


def missing(what):
    print(f"{what} is missing")
    sys.exit(1 if os.environ.get("TAGWRAP_REQUIRE_TOOLS") else 77)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as ChromeService
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    missing("python3-selenium")


class Failures:
    def __init__(self):
        self.count = 0

    def expect(self, ok, what):
        if not ok:
            self.count += 1
            print(f"FAIL {what}")
        return ok


def console(tool, image, key):
    """What the console tool prints and writes for `image` and `key`."""
    with tempfile.TemporaryDirectory() as work:
        run = subprocess.run([tool, str(image.resolve()), key], cwd=work,
                             capture_output=True, check=False)
        output = pathlib.Path(work) / f"lk-buffalo-{key}.bin"
        return run.stdout.decode(), output.read_bytes() if output.exists() else None


def start_browser(downloads):
    for program in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.path.exists(program):
            missing(program)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu",
                 "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-quic", "--window-size=1000,900",
                 f"--user-data-dir={downloads.parent / 'profile'}"):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {
        "download.default_directory": str(downloads),
        "download.prompt_for_download": False,
    })
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    service = ChromeService(executable_path="/usr/bin/chromedriver")
    browser = webdriver.Chrome(options=options, service=service)
    browser.execute_cdp_cmd("Browser.setDownloadBehavior", {
        "behavior": "allow", "downloadPath": str(downloads)})
    return browser


def wait_for_download(downloads, name, size, timeout=30):
    """Waits until `name`, `size` bytes long, is complete in `downloads`."""
    path = downloads / name
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        partial = list(downloads.glob("*.crdownload"))
        if path.exists() and not partial and path.stat().st_size == size:
            return path.read_bytes()
        time.sleep(0.005)
    return None


def tag(browser, image, key, keyboard=False):
    """Tags `image` for `key` in the page, clicking Tag or, with `keyboard`,
    pressing Enter on it; returns the time of that and the messages shown."""
    browser.find_element(By.ID, "image").send_keys(str(image.resolve()))
    Select(browser.find_element(By.ID, "model")).select_by_value(key)
    messages = browser.find_element(By.ID, "messages")
    browser.execute_script("arguments[0].textContent = 'waiting'", messages)
    started = time.monotonic()
    if keyboard:
        browser.find_element(By.ID, "tag").send_keys(Keys.ENTER)
    else:
        browser.find_element(By.ID, "tag").click()
    WebDriverWait(browser, 30).until(
        lambda b: messages.get_attribute("textContent") != "waiting"
        and b.find_element(By.ID, "tag").is_enabled())
    return started, messages.get_attribute("textContent")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page", type=pathlib.Path)
    parser.add_argument("tool", type=pathlib.Path)
    parser.add_argument("sample", type=pathlib.Path)
    parser.add_argument("--screenshot", type=pathlib.Path)
    args = parser.parse_args()
    args.tool = args.tool.resolve()
    if not args.tool.exists():
        missing(f"the console tool {args.tool}, to compare with,")
    check = Failures()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tagwrap-page-"))
    downloads = work / "downloads"
    downloads.mkdir()
    browser = start_browser(downloads)
    try:
        page_url = args.page.resolve().as_uri()
        browser.get_log("performance")  # what the browser did before the page
        browser.get(page_url)
        WebDriverWait(browser, 30).until(
            lambda b: b.find_element(By.ID, "tag").is_enabled())

        options = Select(browser.find_element(By.ID, "model")).options
        check.expect([o.get_attribute("value") for o in options]
                     == [key for key, _ in MODELS],
                     "the models are the table's keys, in its order")
        check.expect(all(head in o.text for o, (_, head) in zip(options, MODELS)),
                     "each model shows the header line it writes")

        # Usable by keyboard alone, in this order, and labelled.
        browser.find_element(By.TAG_NAME, "body").click()
        order = []
        for _ in range(3):
            ActionChains(browser).send_keys(Keys.TAB).perform()
            order.append(browser.switch_to.active_element.get_attribute("id"))
        check.expect(order == ["image", "model", "tag"],
                     f"Tab goes from the file to the model to Tag: {order}")
        for control in ("image", "model"):
            check.expect(browser.find_elements(By.CSS_SELECTOR,
                                               f"label[for={control}]"),
                         f"#{control} has a label")
        check.expect(browser.find_element(By.ID, "messages")
                     .get_attribute("role") == "status",
                     "screen readers hear the messages")

        # The sample for every model, one run after another in one page, the
        # last by keyboard.
        for key, _ in MODELS:
            out, written = console(args.tool, args.sample, key)
            _, shown = tag(browser, args.sample, key,
                           keyboard=key == MODELS[-1][0])
            check.expect(shown == out, f"{key}: the console's messages, "
                         f"shown {shown!r}, printed {out!r}")
            got = wait_for_download(downloads, f"lk-buffalo-{key}.bin",
                                    len(written))
            check.expect(got == written, f"{key}: the console's output")
        if args.screenshot:
            args.screenshot.parent.mkdir(parents=True, exist_ok=True)
            browser.save_screenshot(str(args.screenshot))

        # 360 pixels wide, nothing sticks out.
        browser.set_window_size(360, 800)
        overflow = browser.execute_script("""
            const width = document.documentElement.clientWidth;
            return [...document.querySelectorAll('main *')]
                .filter((e) => e.getBoundingClientRect().right > width)
                .map((e) => e.tagName + '#' + e.id);""")
        check.expect(not overflow and browser.execute_script(
            "return document.documentElement.scrollWidth <= "
            "document.documentElement.clientWidth"),
            f"the page fits 360 pixels: {overflow}")
        browser.set_window_size(1000, 900)

        # Bad inputs: the tool's message and no download.
        random.seed(20261212)
        cases = {
            "not-trx.bin": b"PK\x03\x04 a zip file, not a TRX image",
            "empty.bin": b"",
            "too-large.bin": b"HDR0" + random.randbytes(10_000_000 - 4),
        }
        for name, data in cases.items():
            image = work / name
            image.write_bytes(data)
            for download in downloads.iterdir():
                download.unlink()
            out, written = console(args.tool, image, "wzr-rs-g54")
            _, shown = tag(browser, image, "wzr-rs-g54")
            check.expect(written is None, f"{name}: the console tool wrote nothing")
            check.expect(shown == out, f"{name}: the console's message, "
                         f"shown {shown!r}, printed {out!r}")
            time.sleep(0.5)
            check.expect(not any(downloads.iterdir()),
                         f"{name}: nothing downloaded")

        # The largest image the header can state, timed from the click.
        image = work / "largest.bin"
        image.write_bytes(b"HDR0" + random.randbytes(9_999_999 - 4))
        out, written = console(args.tool, image, "wbr2-g54s")
        started, shown = tag(browser, image, "wbr2-g54s")
        got = wait_for_download(downloads, "lk-buffalo-wbr2-g54s.bin", len(written))
        seconds = time.monotonic() - started
        check.expect(shown == out and got == written,
                     "the 9,999,999-byte image: the console's messages and output")
        print(f"9,999,999-byte image tagged and downloaded in {seconds:.3f} s")

        # Nothing was asked of the network: the page itself, and nothing else.
        urls = []
        for entry in browser.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        foreign = [u for u in urls if u != page_url and not u.startswith("blob:")]
        check.expect(page_url in urls and not foreign,
                     f"no request beyond the page: {foreign}")
        refused = browser.execute_async_script("""
            const done = arguments[0];
            document.addEventListener('securitypolicyviolation',
                (e) => done(e.effectiveDirective), { once: true });
            fetch('https://example.com/').catch(() => {});
            setTimeout(() => done('allowed'), 5000);""")
        check.expect(refused == "connect-src",
                     f"the page's policy refuses a fetch: {refused}")
    finally:
        browser.quit()
        shutil.rmtree(work, ignore_errors=True)
    print("ok" if check.count == 0 else f"{check.count} failures")
    return 1 if check.count else 0


if __name__ == "__main__":
    sys.exit(main())
