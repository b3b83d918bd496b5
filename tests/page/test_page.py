#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Tests the page in one browser engine: Chromium or WebKitGTK through
Selenium, Firefox through puppeteer-core over WebDriver BiDi (firefox.js).

From disk and over a loopback HTTP server: for each model the sample image
downloads byte for byte as the console tool writes it, with its messages,
and the page says where it went and what to do next; bad inputs show the
tool's message and download nothing; a file of 3 GB is refused at once; an
image that does not match its own TRX header is refused, or saved only once
the user says so; a file that changed after it was chosen gives the console
tool's output for it as it is now, or a message to choose it again, and
never other bytes; the slips a user makes are handled; the page shows
tagwrap's version; it works in a sandboxed frame; it is usable by keyboard
alone, its focus ring stands out in both colour schemes, and axe-core finds
nothing; the browser asks for nothing beyond the page, and from the first
moment of loading no policy violation and no error is reported. Copies of
the page whose policy forbids compiling WebAssembly, or starting a worker,
say that tagwrap cannot start. Prints what each engine did with each
changed file, and how long a 9,999,999-byte image takes from the click to
the finished download.

Usage: test_page.py PAGE CONSOLE_TAGWRAP SAMPLE --engine ENGINE
                    [--screenshot PNG] [--node-modules DIR] [--runs N]
Exits 77 when the engine, its driver or its library is missing, unless
TAGWRAP_REQUIRE_TOOLS is set.
"""
import argparse
import base64
import faulthandler
import functools
import http.server
import json
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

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
WIDTH, HEIGHT = 1000, 900
# No step waits longer than this for the page.
TIMEOUT = 30
CHOOSE_AGAIN = "choose it again."
# The page's own words on a run's outcome, in #notes.
SAVED = "Saved: {name} is in your browser's downloads. Next, open your " \
    "router's firmware update page and upload that file."
NOT_SAVED = "Nothing was saved: tagwrap says why above."
CUT_SHORT = "This image is cut short: "
DAMAGED = "This image is damaged: "
CANNOT_START = "tagwrap cannot start in this browser: it does not let this " \
    "page run the program. Try another browser, or open the page from disk."

# Put in front of the page's policy, which covers only what follows it:
# records, from the first moment, every violation and error the page sees.
RECORDER = """<script>
window.seen = [];
document.addEventListener('securitypolicyviolation', (e) => seen.push(
  `policy violation: ${e.effectiveDirective} ${e.blockedURI}`));
addEventListener('error', (e) => seen.push(`error: ${e.message}`));
addEventListener('unhandledrejection', (e) => seen.push(
  `unhandled rejection: ${e.reason}`));
for (const type of ['error', 'warn']) {
  const original = console[type];
  console[type] = (...args) => {
    seen.push(`console ${type}: ${args.join(' ')}`);
    original.apply(console, args);
  };
}
</script>
"""


def missing(what):
    print(f"{what} is missing")
    # The label shows the reason at the end of CTest's run.
    print(f"<CTestLabel>skipped a browser test: {what} is missing</CTestLabel>")
    sys.exit(1 if os.environ.get("TAGWRAP_REQUIRE_TOOLS") else 77)


def stage(engine, what):
    print(f"{engine}: {what}", flush=True)


class Failures:
    def __init__(self, engine):
        self.engine = engine
        self.count = 0

    def expect(self, ok, what):
        if not ok:
            self.count += 1
            print(f"FAIL {self.engine}: {what}", flush=True)
        return ok


def console(tool, image, key):
    """What the console tool prints and writes for `image` and `key`."""
    with tempfile.TemporaryDirectory() as work:
        run = subprocess.run([tool, str(image.resolve()), key], cwd=work,
                             capture_output=True, check=False, timeout=TIMEOUT)
        output = pathlib.Path(work) / f"lk-buffalo-{key}.bin"
        return run.stdout.decode(), output.read_bytes() if output.exists() else None


def trx(size, seed=1):
    """A generic image of `size` bytes whose TRX header states its length
    and CRC-32, as examples/make_generic_trx.py writes them."""
    rest = struct.pack("<I3I", 1 << 16, 28, 0, 0) + \
        random.Random(seed).randbytes(size - 28)
    crc = zlib.crc32(rest) ^ 0xFFFFFFFF
    return b"HDR0" + struct.pack("<II", size, crc) + rest


def until(condition, timeout=TIMEOUT, step=0.005):
    """Waits until `condition()` is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class Selenium:
    """Chromium or WebKitGTK, through Debian's Selenium."""

    def __init__(self, engine, work, downloads, dark):
        try:
            from selenium import webdriver
            from selenium.webdriver.common.action_chains import ActionChains
            from selenium.webdriver.common.actions.action_builder import ActionBuilder
            from selenium.webdriver.common.by import By
            from selenium.webdriver.common.keys import Keys
        except ImportError:
            missing("python3-selenium")
        self.ActionChains, self.ActionBuilder = ActionChains, ActionBuilder
        self.By, self.Keys = By, Keys
        self.engine = engine
        if engine == "chromium":
            self.browser = self.chromium(webdriver, work, downloads, dark)
        else:
            self.browser = self.webkit(webdriver, work, downloads, dark)
        self.browser.set_script_timeout(TIMEOUT)
        self.browser.set_page_load_timeout(TIMEOUT)

    @staticmethod
    def chromium(webdriver, work, downloads, dark):
        from selenium.webdriver.chrome.service import Service
        for program in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
            if not os.path.exists(program):
                missing(program)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        # Root cannot use Chromium's sandbox; nothing runs in the background.
        for flag in ("--headless", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--no-first-run",
                     "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-quic", f"--window-size={WIDTH},{HEIGHT}",
                     f"--user-data-dir={work / 'profile'}"):
            options.add_argument(flag)
        options.add_experimental_option("prefs", {
            "download.default_directory": str(downloads),
            "download.prompt_for_download": False,
        })
        options.set_capability("goog:loggingPrefs",
                               {"performance": "ALL", "browser": "ALL"})
        browser = webdriver.Chrome(options=options, service=Service(
            executable_path="/usr/bin/chromedriver"))
        browser.execute_cdp_cmd("Browser.setDownloadBehavior", {
            "behavior": "allow", "downloadPath": str(downloads)})
        browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme",
                          "value": "dark" if dark else "light"}]})
        return browser

    @staticmethod
    def webkit(webdriver, work, downloads, dark):
        minibrowser = next(pathlib.Path("/usr/lib").glob(
            "*/webkit2gtk-4.*/MiniBrowser"), None)
        if minibrowser is None:
            missing("MiniBrowser (libwebkit2gtk)")
        if not os.path.exists("/usr/bin/WebKitWebDriver"):
            missing("/usr/bin/WebKitWebDriver")
        if not os.environ.get("DISPLAY"):
            missing("an X display (run under xvfb-run)")
        # WebKitGTK saves downloads to the user's download directory, and
        # follows the GTK theme for the colour scheme.
        home = work / "home"
        (home / ".config").mkdir(parents=True)
        (home / ".config" / "user-dirs.dirs").write_text(
            f'XDG_DOWNLOAD_DIR="{downloads}"\n')
        os.environ.update({
            "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_DATA_HOME": str(home / ".local"),
            "GTK_THEME": "Adwaita:dark" if dark else "Adwaita",
            # WebKit's sandbox needs user namespaces that a CI container
            # as root may not give; the test opens nothing but its own
            # files and a loopback server.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        })
        options = webdriver.WebKitGTKOptions()
        options.binary_location = str(minibrowser)
        options.add_argument("--automation")
        browser = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver",
                                      options=options)
        browser.set_window_size(WIDTH, HEIGHT)
        return browser

    def goto(self, url):
        self.browser.get(url)

    def run(self, body, *args):
        """Runs the function body `body` with `args` in the page; returns
        what it returns, or what the promise it returns gives."""
        return self.browser.execute_script(body, *args)

    def files(self, selector, paths):
        element = self.browser.find_element(self.By.CSS_SELECTOR, selector)
        element.send_keys("\n".join(str(p) for p in paths))

    def click(self, selector, count=1):
        element = self.browser.find_element(self.By.CSS_SELECTOR, selector)
        if count == 1:
            element.click()
        elif self.engine == "webkit":
            # WebKitWebDriver now and then never answers a double click
            # whose first click starts a download; the page sees the same
            # two clicks, the second one with its count of 2.
            self.browser.execute_script("""
                for (const detail of [1, 2]) {
                  arguments[0].dispatchEvent(new MouseEvent('click',
                      { detail, bubbles: true, cancelable: true }));
                }""", element)
        else:
            self.browser.execute_script("arguments[0].scrollIntoView()", element)
            self.ActionChains(self.browser, duration=0).double_click(element).perform()

    def drag(self, x, y, paths):
        """Drags the files `paths` from outside the browser and drops them
        at (`x`, `y`), as a user does; Chromium only."""
        data = {"items": [], "files": [str(p) for p in paths],
                "dragOperationsMask": 1}
        for kind in ("dragEnter", "dragOver", "drop"):
            self.browser.execute_cdp_cmd("Input.dispatchDragEvent", {
                "type": kind, "x": x, "y": y, "data": data})

    def frame(self, inside):
        """Drives the page's first frame, or the page again."""
        if inside:
            self.browser.switch_to.frame(
                self.browser.find_element(self.By.TAG_NAME, "iframe"))
        else:
            self.browser.switch_to.default_content()

    def hold(self, key, repeats, pause):
        """Holds `key` down for `repeats` presses, `pause` apart, as the
        system repeats it; Chromium only."""
        codes = {"Enter": 13}
        for i in range(repeats):
            self.browser.execute_cdp_cmd("Input.dispatchKeyEvent", {
                "type": "keyDown", "key": key, "code": key, "text": "\r",
                "windowsVirtualKeyCode": codes[key], "autoRepeat": i > 0})
            time.sleep(pause)
        self.browser.execute_cdp_cmd("Input.dispatchKeyEvent", {
            "type": "keyUp", "key": key, "code": key,
            "windowsVirtualKeyCode": codes[key]})

    def mouse(self, x, y):
        actions = self.ActionBuilder(self.browser)
        actions.pointer_action.move_to_location(x, y).click()
        actions.perform()

    def keys(self, *keys):
        names = {"Tab": self.Keys.TAB, "Enter": self.Keys.ENTER}
        chain = self.ActionChains(self.browser)
        for key in keys:
            chain.send_keys(names[key])
        chain.perform()

    def screenshot(self):
        return self.browser.get_screenshot_as_png()

    def viewport(self, width, height):
        self.browser.set_window_size(width, height)

    def seen(self):
        if self.engine != "chromium":
            return []  # WebKit's driver keeps no log; the recorder does
        return [f"console: {entry['message']}"
                for entry in self.browser.get_log("browser")
                if entry["level"] in ("SEVERE", "WARNING")]

    def requests(self):
        if self.engine != "chromium":
            return []  # the server's log covers WebKit, over HTTP only
        urls = []
        for entry in self.browser.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls

    def quit(self):
        self.browser.quit()


class Puppeteer:
    """Firefox ESR, through puppeteer-core over WebDriver BiDi, driven by
    firefox.js in node."""

    def __init__(self, work, downloads, dark, node_modules):
        for program in ("/usr/bin/firefox-esr", "/usr/bin/node"):
            if not os.path.exists(program):
                missing(program)
        if not (node_modules / "puppeteer-core").is_dir():
            missing(f"puppeteer-core in {node_modules} (npm ci --prefix tests/page)")
        env = dict(os.environ, NODE_PATH=str(node_modules))
        self.node = subprocess.Popen(
            ["/usr/bin/node", str(pathlib.Path(__file__).with_name("firefox.js"))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        (work / "profile").mkdir()
        self.call("launch", binary="/usr/bin/firefox-esr",
                  profile=str(work / "profile"), downloads=str(downloads),
                  dark=dark, width=WIDTH, height=HEIGHT)

    def call(self, command, **args):
        self.node.stdin.write(json.dumps(dict(command=command, **args)) + "\n")
        self.node.stdin.flush()
        # A hung browser fails the test through ctest's timeout.
        answer = json.loads(self.node.stdout.readline() or '{"error": "gone"}')
        if "error" in answer:
            raise RuntimeError(f"firefox.js {command}: {answer['error']}")
        return answer["value"]

    def goto(self, url):
        self.call("goto", url=url)

    def run(self, body, *args):
        expression = f"(async function () {{ {body} }}).apply(null, {json.dumps(args)})"
        return self.call("run", expression=expression)

    def files(self, selector, paths):
        self.call("files", selector=selector, paths=[str(p) for p in paths])

    def click(self, selector, count=1):
        self.call("click", selector=selector, count=count)

    def mouse(self, x, y):
        self.call("mouse", x=x, y=y)

    def frame(self, inside):
        self.call("frame", inside=inside)

    def hold(self, key, repeats, pause):
        self.call("hold", key=key, repeats=repeats, pause=pause)

    def keys(self, *keys):
        self.call("keys", keys=list(keys))

    def screenshot(self):
        return base64.b64decode(self.call("screenshot"))

    def viewport(self, width, height):
        self.call("viewport", width=width, height=height)

    def seen(self):
        return self.call("seen")

    def requests(self):
        return self.call("requests")

    def quit(self):
        try:
            self.call("quit")
        finally:
            self.node.stdin.close()
            self.node.wait(timeout=TIMEOUT)


def start_browser(args, work, downloads, dark=False):
    if args.engine == "firefox":
        return Puppeteer(work, downloads, dark, args.node_modules)
    return Selenium(args.engine, work, downloads, dark)


class Server:
    """A loopback HTTP server for `root` that logs what is asked of it."""

    def __init__(self, root):
        self.paths = []
        log = self.paths

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *_):
                log.append(self.path)

        handler = functools.partial(Handler, directory=str(root))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.httpd.server_port}/"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# --- Pixels --------------------------------------------------------------

def decode_png(data):
    """The rows of RGB tuples of an 8-bit, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth == 8 and color in (2, 6) and interlace == 0
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    channels = 4 if color == 6 else 3
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc
                                      else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        previous = line
    return rows


def luminance(rgb):
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = map(linear, rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def focus_contrast(before, after, box, scale):
    """The contrast of the focus ring that appeared in `box` between the
    screenshots `before` and `after`: its most common colour against the
    most common colour those pixels had before."""
    left, top, right, bottom = (round(v * scale) for v in box)
    changed = [(before[y][x], after[y][x])
               for y in range(max(top, 0), min(bottom, len(after)))
               for x in range(max(left, 0), min(right, len(after[0])))
               if before[y][x] != after[y][x]]
    if not changed:
        return 0.0, None, None

    def most_common(colours):
        counts = {}
        for colour in colours:
            counts[colour] = counts.get(colour, 0) + 1
        return max(counts, key=counts.get)
    ring = most_common(a for _, a in changed)
    behind = most_common(b for b, a in changed if a == ring)
    return contrast(ring, behind), ring, behind


# --- The checks ----------------------------------------------------------

class Page:
    """The page open in one browser, and the downloads it makes."""

    def __init__(self, browser, downloads, check):
        self.browser, self.downloads, self.check = browser, downloads, check

    def load(self, url):
        self.browser.goto(url)
        return until(lambda: self.browser.run(
            "return !document.getElementById('tag').disabled || "
            "document.getElementById('notes').textContent"))

    def messages(self):
        return self.browser.run(
            "return document.getElementById('messages').textContent")

    def notes(self):
        """The page's own words on the last run, and whether they say that
        the output was saved: 'saved' or 'not-saved'."""
        return tuple(self.browser.run(
            "const notes = document.getElementById('notes');"
            "return [notes.textContent, notes.className]"))

    def clear_downloads(self):
        """Removes every download, once none is still being written."""
        until(lambda: not any(p.suffix in (".crdownload", ".part", ".download")
                              for p in self.downloads.iterdir()))
        for path in self.downloads.iterdir():
            path.unlink()

    def tag(self, image, key, how="click"):
        """Tags `image` (already chosen when None) for `key`, by a click on
        Tag, Enter on it, or a click from the page's script; returns the time of the press and the messages
        the run shows, once the page has said how it ended."""
        if image is not None:
            self.browser.files("#image", [image])
        self.browser.run(
            "const model = document.getElementById('model');"
            "model.value = arguments[0];"
            "document.getElementById('notes').className = 'waiting';", key)
        started = time.monotonic()
        if how == "keyboard":
            self.browser.run("document.getElementById('tag').focus()")
            self.browser.keys("Enter")
        elif how == "script":
            self.browser.run("document.getElementById('tag').click()")
        else:
            self.browser.click("#tag")
        until(lambda: self.notes()[1] in ("saved", "not-saved"))
        return started, self.messages()

    def download(self, name, size, timeout=TIMEOUT):
        """The bytes of `name` once it is complete, `size` bytes long."""
        path = self.downloads / name

        def done():
            partial = [p for p in self.downloads.iterdir()
                       if p.suffix in (".crdownload", ".part", ".download")]
            return (path.exists() and not partial
                    and path.stat().st_size == size)
        return path.read_bytes() if until(done, timeout) else None

    def seen(self):
        """Every violation and error recorded since the page loaded."""
        return self.browser.run("return window.seen || []") + self.browser.seen()


def check_models_and_keyboard(page, browser, check, args):
    options = browser.run("return [...document.getElementById('model').options]"
                          ".map((o) => [o.value, o.text])")
    check.expect([value for value, _ in options] == [key for key, _ in MODELS],
                 "the models are the table's keys, in its order")
    check.expect(all(head in text for (_, text), (_, head) in zip(options, MODELS)),
                 "each model shows the header line it writes")
    browser.mouse(5, 5)
    order = []
    for _ in range(3):
        browser.keys("Tab")
        order.append(browser.run("return document.activeElement.id"))
    check.expect(order == ["image", "model", "tag"],
                 f"Tab goes from the file to the model to Tag: {order}")
    check.expect(browser.run(
        "return ['image', 'model'].every((id) => "
        "document.querySelector(`label[for=${id}]`))"), "each control has a label")
    check.expect(browser.run(
        "return ['messages', 'notes'].map((id) => "
        "document.getElementById(id).getAttribute('role'))")
        == ["status", "status"], "screen readers hear the messages and notes")
    usage = subprocess.run([args.tool, "--version"], capture_output=True,
                           check=True, timeout=TIMEOUT).stdout.decode()
    banner = usage.strip().splitlines()[0].strip()
    version = browser.run("return document.getElementById('version').textContent")
    check.expect(version and banner.startswith(f"{version} - "),
                 f"the page shows the version, {version!r}, as tagwrap "
                 f"--version gives it: {banner!r}")


def check_models(page, check, args):
    """Every model, one run after another in one page, the last by keyboard;
    the focus stays on Tag."""
    for key, _ in MODELS:
        out, written = console(args.tool, args.sample, key)
        _, shown = page.tag(args.sample, key,
                            how="keyboard" if key == MODELS[-1][0] else "click")
        check.expect(shown == out, f"{key}: the console's messages, "
                     f"shown {shown!r}, printed {out!r}")
        got = page.download(f"lk-buffalo-{key}.bin", len(written))
        check.expect(got == written, f"{key}: the console's output")
        notes = page.notes()
        check.expect(notes == (SAVED.format(name=f"lk-buffalo-{key}.bin"),
                               "saved"), f"{key}: where it went, and what next: {notes}")
        check.expect(page.browser.run("return document.activeElement.id") == "tag",
                     f"{key}: the focus is on Tag after the run")
    # A second Enter on Tag runs again; for another model, since a browser
    # may still hold the last download's name for a moment.
    key = MODELS[0][0]
    page.clear_downloads()
    page.browser.run("document.getElementById('messages').textContent = '';"
                     "document.getElementById('model').value = arguments[0]", key)
    page.browser.keys("Enter")
    _, written = console(args.tool, args.sample, key)
    check.expect(page.download(f"lk-buffalo-{key}.bin", len(written)) == written,
                 "Enter again on Tag, where the focus stayed, runs again")


def check_bad_inputs(page, check, args, work):
    random.seed(20261212)
    cases = {
        "not-trx.bin": b"PK\x03\x04 a zip file, not a TRX image",
        "empty.bin": b"",
        "too-large.bin": b"HDR0" + random.randbytes(10_000_000 - 4),
    }
    for name, data in cases.items():
        image = work / name
        image.write_bytes(data)
        page.clear_downloads()
        out, written = console(args.tool, image, "wzr-rs-g54")
        _, shown = page.tag(image, "wzr-rs-g54")
        check.expect(written is None, f"{name}: the console tool wrote nothing")
        check.expect(shown == out, f"{name}: the console's message, "
                     f"shown {shown!r}, printed {out!r}")
        notes = page.notes()
        check.expect(notes[1] == "not-saved" and notes[0].startswith(NOT_SAVED),
                     f"{name}: not saved, says the page: {notes}")
        time.sleep(0.5)
        check.expect(not any(page.downloads.iterdir()), f"{name}: nothing downloaded")

    # A pipe and a device, which every engine measures as empty files, and
    # reads as empty or refuses to read: the console's message for an empty
    # file, or none, and a word on pipes and devices.
    fifo = work / "pipe"
    os.mkfifo(fifo)
    empty_out, _ = console(args.tool, work / "empty.bin", "wzr-rs-g54")
    for special in (fifo, pathlib.Path("/dev/zero")):
        page.clear_downloads()
        _, shown = page.tag(special, "wzr-rs-g54")
        notes = page.notes()
        check.expect(shown in (empty_out, "") and notes[1] == "not-saved"
                     and "a pipe or a device" in notes[0],
                     f"{special}: read as empty, and said so: {shown!r} {notes}")
        time.sleep(0.5)
        check.expect(not any(page.downloads.iterdir()), f"{special}: nothing downloaded")
    fifo.unlink()

    # A disk image picked by mistake: measured, never read.
    huge = work / "disk.img"
    with huge.open("wb") as file:
        file.write(b"HDR0")
        file.truncate(3_200_000_000)
    out, _ = console(args.tool, huge, "wzr-rs-g54")
    started, shown = page.tag(huge, "wzr-rs-g54")
    seconds = time.monotonic() - started
    check.expect(shown == out, f"3.2 GB: the console's message, shown {shown!r}")
    check.expect(seconds < 1, f"3.2 GB: refused within a second, not {seconds:.3f} s")
    print(f"{args.engine}: 3.2 GB sparse image refused in {seconds:.3f} s", flush=True)
    huge.unlink()


def time_largest(page, check, args, work):
    image = work / "largest.bin"
    image.write_bytes(trx(9_999_999))
    out, written = console(args.tool, image, "wbr2-g54s")
    times = []
    for _ in range(args.runs):
        page.clear_downloads()
        started, shown = page.tag(image, "wbr2-g54s")
        got = page.download("lk-buffalo-wbr2-g54s.bin", len(written))
        times.append(time.monotonic() - started)
        check.expect(shown == out and got == written,
                     "the 9,999,999-byte image: the console's messages and output")
    print(f"{args.engine}: 9,999,999-byte image tagged and downloaded in "
          f"{', '.join(f'{t:.3f}' for t in times)} s", flush=True)


def check_trx(page, check, args, work):
    """The image's own TRX header: an image shorter than its header says is
    refused, and one whose CRC-32 does not match is saved only once the
    user says so; padding after the image is fine. The messages stay the
    console's."""
    browser = page.browser
    key = "wla2-g54l"
    output = f"lk-buffalo-{key}.bin"
    good = trx(100_000, seed=3)
    damaged = bytearray(good)
    damaged[50_000] ^= 0x01
    cases = [
        # name, bytes, how the page ends
        ("good.trx", good, "saved"),
        ("padded.trx", good + b"\xff" * 4096, "saved"),
        ("cut-short.trx", good[:60_000], "cut short"),
        ("header-only.trx", good[:8], "cut short"),
        ("damaged.trx", bytes(damaged), "damaged"),
    ]
    for name, data, outcome in cases:
        image = work / name
        image.write_bytes(data)
        out, written = console(args.tool, image, key)
        page.clear_downloads()
        _, shown = page.tag(image, key)
        notes = page.notes()
        offered = browser.run("return !document.getElementById('anyway').hidden")
        check.expect(shown == out, f"{name}: the console's messages: {shown!r}")
        if outcome == "saved":
            check.expect(notes == (SAVED.format(name=output), "saved") and not offered
                         and page.download(output, len(written)) == written,
                         f"{name}: saved as the console writes it: {notes}")
            continue
        time.sleep(0.5)
        check.expect(not any(page.downloads.iterdir()),
                     f"{name}: nothing saved before the user says so")
        if outcome == "cut short":
            check.expect(notes[0].startswith(CUT_SHORT) and notes[1] == "not-saved"
                         and not offered, f"{name}: refused as cut short: {notes}")
            continue
        check.expect(notes[0].startswith(DAMAGED) and notes[1] == "not-saved"
                     and offered, f"{name}: said to be damaged, and offered: {notes}")
        browser.click("#anyway")
        check.expect(page.download(output, len(written)) == written
                     and page.notes() == (SAVED.format(name=output), "saved"),
                     f"{name}: saved once the user says so: {page.notes()}")
        check.expect(browser.run("return document.getElementById('anyway').hidden"),
                     f"{name}: offered once")


def check_changed(page, check, args, work):
    """A file that changed after it was chosen gives the console's output
    for it as it is now, or a message to choose it again: never other
    bytes. Prints what the engine did in each case."""
    key = "wli3-tx1-g54"
    output = f"lk-buffalo-{key}.bin"
    cases = [
        # name, what the file becomes (None: it is removed)
        ("shrunk", trx(50_000, seed=5)),
        ("grown", trx(150_000, seed=6)),
        ("grown past 9,999,999", trx(10_000_000, seed=7)),
        ("rebuilt, same size", trx(100_000, seed=8)),
        ("removed at once", None),
    ]
    for name, data in cases:
        image = work / "changing.trx"
        image.write_bytes(trx(100_000, seed=4))
        page.clear_downloads()
        page.browser.files("#image", [image])
        if data is None:
            # At once: Chromium measures a file it has not measured yet, and
            # is gone, as empty.
            image.unlink()
            out, written = None, None
        else:
            # Once the page has taken the choice, as a user would.
            time.sleep(0.5)
            image.write_bytes(data)
            out, written = console(args.tool, image, key)
        _, shown = page.tag(None, key)
        notes = page.notes()
        if notes[0].endswith(CHOOSE_AGAIN):
            time.sleep(0.5)
            got = "a message to choose it again"
            ok = shown == "" and not any(page.downloads.iterdir())
        elif written is not None:
            got = "the console's output for the file as it is now"
            ok = shown == out and page.download(output, len(written)) == written
        else:
            got = "the console's messages for the file as it is now"
            time.sleep(0.5)
            ok = shown == out and not any(page.downloads.iterdir())
        # The browser's own words, such as Firefox's exception dumps, are
        # for the console only.
        check.expect(ok and notes[1] in ("saved", "not-saved")
                     and "Error" not in notes[0] and "NS_" not in notes[0],
                     f"a file {name} after it was chosen: {shown!r} {notes}")
        print(f"{args.engine}: a file {name} after it was chosen: {got}",
              flush=True)


def count_runs(browser):
    """Counts runs in the page, in window.runs, from 0: a browser may refuse
    a second download that no gesture started."""
    browser.run("""
        window.runs = 0;
        if (window.counting) return;
        window.counting = true;
        const messages = document.getElementById('messages');
        new MutationObserver(() => {
          if (messages.textContent.startsWith('\\nSelected model')) runs++;
        }).observe(messages, { childList: true, characterData: true });""")


def check_slips(page, check, args, work):
    browser = page.browser
    key = "wbr2-g54"
    out, written = console(args.tool, args.sample, key)
    output = f"lk-buffalo-{key}.bin"

    # A file tagged once, then removed, or rebuilt, and tagged again
    # without choosing it anew.
    chosen = work / "chosen.trx"
    shutil.copy(args.sample, chosen)
    page.clear_downloads()
    _, shown = page.tag(chosen, key)
    check.expect(shown == out and page.download(output, len(written)) == written,
                 f"a file tagged once: {shown!r}")
    chosen.unlink()
    page.clear_downloads()
    _, shown = page.tag(None, key)
    notes = page.notes()
    check.expect(shown == "" and notes[0].endswith(CHOOSE_AGAIN)
                 and notes[1] == "not-saved", f"a removed file: {shown!r} {notes}")
    time.sleep(0.5)
    check.expect(not any(page.downloads.iterdir()), "a removed file: no download")
    shutil.copy(args.sample, chosen)
    _, shown = page.tag(chosen, key)
    page.download(output, len(written))
    page.clear_downloads()
    time.sleep(0.05)  # a later modification time
    # Of the same size: a browser may go on reading as many bytes as the
    # file had when it was chosen.
    chosen.write_bytes(trx(len(args.sample.read_bytes()), seed=9))
    new_out, new_written = console(args.tool, chosen, key)
    _, shown = page.tag(None, key)
    if page.notes()[0].endswith(CHOOSE_AGAIN):
        time.sleep(0.5)
        check.expect(not any(page.downloads.iterdir()), "a rebuilt file: no download")
    else:
        # This engine reads what the file holds now, as the console would.
        check.expect(shown == new_out and page.download(output, len(new_written))
                     == new_written, f"a rebuilt file, read anew: {shown!r}")
    print(f"{args.engine}: a file rebuilt after it was tagged "
          f"{'is refused' if page.notes()[0].endswith(CHOOSE_AGAIN) else 'is read anew'}",
          flush=True)

    # Drops on the zone: only one file chooses it; elsewhere nothing.
    stage(args.engine, "drops")
    drop = """
        const [target, kind, image] = arguments;
        const data = new DataTransfer();
        if (kind === 'text') data.setData('text/plain', 'https://example.com/');
        const bytes = Uint8Array.from(atob(image), (c) => c.charCodeAt(0));
        for (const name of kind === 'two' ? ['a.bin', 'b.bin']
                           : kind === 'one' ? ['dropped.trx'] : []) {
          data.items.add(new File([bytes], name));
        }
        const element = document.querySelector(target);
        const over = element.dispatchEvent(new DragEvent('dragover',
            { dataTransfer: data, bubbles: true, cancelable: true }));
        const dropped = element.dispatchEvent(new DragEvent('drop',
            { dataTransfer: data, bubbles: true, cancelable: true }));
        const files = document.getElementById('image').files;
        return { over, dropped, file: files.length ? files[0].name : '',
                 notes: document.getElementById('notes').textContent };"""
    sample_base64 = base64.b64encode(args.sample.read_bytes()).decode()
    browser.files("#image", [args.sample])
    browser.run("document.getElementById('notes').textContent = ''")
    cases = [
        # target, what is dropped, the file chosen after, the message
        ("#drop", "text", args.sample.name, ""),
        ("#drop", "two", args.sample.name,
         "2 files were dropped; drop one firmware image."),
        ("body", "one", args.sample.name, ""),
        ("h1", "text", args.sample.name, ""),
        ("#drop", "one", "dropped.trx", ""),
    ]
    for target, kind, file, notes in cases:
        browser.run("document.getElementById('notes').textContent = ''")
        got = browser.run(drop, target, kind, sample_base64)
        check.expect(got == {"over": False, "dropped": False, "file": file,
                             "notes": notes},
                     f"{kind} dropped on {target}: {got}")
    if args.engine == "chromium":
        # Real drops, which only Chromium's driver can make: a folder on the
        # zone, and a file the browser could show, away from it.
        folder = work / "folder"
        folder.mkdir()
        notes = work / "notes.txt"
        notes.write_text("notes")
        zone = browser.run("const r = document.getElementById('drop')"
                           ".getBoundingClientRect(); return [r.left + 5, r.top + 5]")
        browser.run("document.getElementById('notes').textContent = ''")
        browser.drag(*zone, [folder])
        shown = until(lambda: page.notes()[0], 5)
        check.expect(shown == "folder is a folder; drop the firmware image itself.",
                     f"a folder dropped on the zone: {shown!r}")
        page.clear_downloads()
        url = browser.browser.current_url
        browser.drag(500, 10, [notes])
        time.sleep(1)
        check.expect(browser.browser.current_url == url
                     and not any(page.downloads.iterdir()),
                     "a text file dropped away from the zone: the page stays, "
                     f"and nothing is saved: {list(page.downloads.iterdir())}")
    dropped = work / "dropped.trx"
    shutil.copy(args.sample, dropped)
    drop_out, drop_written = console(args.tool, dropped, key)
    page.clear_downloads()
    _, shown = page.tag(None, key)
    check.expect(shown == drop_out and page.download(output, len(drop_written))
                 == drop_written, f"the dropped file is what runs: {shown!r}")

    # One press, one run: a double click, and two clicks during a run.
    stage(args.engine, "double clicks")
    browser.files("#image", [args.sample])
    count_runs(browser)
    for how in ("double click", "two clicks", "a slow double click"):
        page.clear_downloads()
        browser.run("document.getElementById('messages').textContent = '';"
                    "window.runs = 0")
        if how == "double click":
            browser.click("#tag", count=2)
        elif how == "two clicks":
            browser.run("const tag = document.getElementById('tag');"
                        "tag.click(); tag.click();")
        else:
            browser.click("#tag")
        check.expect(page.download(output, len(written)) == written,
                     f"{how}: the output")
        if how == "a slow double click":
            # Its second click comes once the run is over.
            browser.run("document.getElementById('tag').dispatchEvent(new "
                        "MouseEvent('click', { detail: 2, bubbles: true, "
                        "cancelable: true }))")
        time.sleep(1)
        runs = browser.run("return window.runs")
        check.expect(runs == 1 and sorted(p.name for p in page.downloads.iterdir())
                     == [output], f"{how}: one run, not {runs}, and one "
                     f"download: {sorted(p.name for p in page.downloads.iterdir())}")

    # A crash: a model value that exhausts tagwrap's memory.
    stage(args.engine, "a crash")
    browser.run("document.getElementById('model').options[0].value = "
                "'x'.repeat(6000000)")
    browser.run("document.getElementById('model').selectedIndex = 0;"
                "document.getElementById('notes').className = 'waiting';")
    browser.click("#tag")
    until(lambda: page.notes()[1] in ("saved", "not-saved"))
    notes = page.notes()
    check.expect(notes == ("tagwrap stopped before it finished, and nothing was "
                           "saved; press Tag to try again.", "not-saved"),
                 f"a crash says so: {notes[0][:200]!r}")
    browser.run("document.getElementById('model').options[0].value = "
                f"'{MODELS[0][0]}'")
    page.clear_downloads()
    out, written = console(args.tool, args.sample, key)
    _, shown = page.tag(args.sample, key)
    check.expect(shown == out and page.download(output, len(written)) == written,
                 f"after a crash, the next run works: {shown!r}")


def check_fits(browser, check):
    browser.viewport(360, 800)
    overflow = browser.run("""
        const width = document.documentElement.clientWidth;
        return [...document.querySelectorAll('main *')]
            .filter((e) => e.getBoundingClientRect().right > width)
            .map((e) => e.tagName + '#' + e.id);""")
    check.expect(not overflow and browser.run(
        "return document.documentElement.scrollWidth <= "
        "document.documentElement.clientWidth"),
        f"the page fits 360 pixels: {overflow}")
    browser.viewport(WIDTH, HEIGHT)


def check_scheme(args, work, check, dark, axe):
    """Focus contrast from the pixels, and axe-core, in one colour scheme."""
    scheme = "dark" if dark else "light"
    stage(args.engine, f"the {scheme} scheme")
    downloads = work / f"downloads-{scheme}"
    downloads.mkdir()
    (work / scheme).mkdir()
    browser = start_browser(args, work / scheme, downloads, dark)
    try:
        page = Page(browser, downloads, check)
        page.load(args.page.resolve().as_uri())
        check.expect(browser.run(
            "return matchMedia('(prefers-color-scheme: dark)').matches") == dark,
            f"{scheme}: the scheme is in effect")
        # A damaged image, so that the page's notes and the offer to save
        # it anyway are shown too.
        damaged = bytearray(trx(1000, seed=2))
        damaged[-1] ^= 1
        image = work / scheme / "damaged.trx"
        image.write_bytes(damaged)
        page.tag(image, MODELS[0][0])
        check.expect(page.notes()[0].startswith(DAMAGED),
                     f"{scheme}: the notes are shown: {page.notes()}")
        browser.mouse(5, 5)
        scale = browser.run("return devicePixelRatio")
        before = decode_png(browser.screenshot())
        for control in ("image", "model", "tag", "anyway"):
            browser.keys("Tab")
            box = browser.run("""
                const r = document.activeElement.getBoundingClientRect();
                return [r.left - 8, r.top - 8, r.right + 8, r.bottom + 8];""")
            focused = browser.run("return document.activeElement.id")
            # A screenshot may come before the ring is painted, as in WebKit
            # while the page starts its next worker after a run.
            ratio, ring, behind = until(lambda: (lambda found: found[1] and found)(
                focus_contrast(before, decode_png(browser.screenshot()), box,
                               scale)), 5, 0.1) or (0.0, None, None)
            print(f"{args.engine}: {scheme} focus ring on #{control}: "
                  f"{ratio:.2f}:1 ({ring} on {behind})", flush=True)
            check.expect(focused == control and ratio >= 3,
                         f"{scheme}: the focus ring on #{control} stands out "
                         f"3:1, not {ratio:.2f}:1")
        browser.mouse(5, 5)
        browser.run(axe)
        for rules, options in (("default", "{}"), (
                "WCAG 2.2 AA", "{runOnly: {type: 'tag', values: "
                "['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa']}}")):
            violations = browser.run(
                f"return axe.run(document, {options}).then((r) => r.violations"
                ".map((v) => `${v.id}: ${v.nodes.map((n) => n.target)"
                ".join(' ')}`))")
            check.expect(not violations,
                         f"{scheme}: axe-core, {rules} rules: {violations}")
        seen = page.seen()
        check.expect(not seen, f"{scheme}: nothing reported: {seen}")
    finally:
        browser.quit()


def check_cannot_start(page, check, site):
    """Copies whose policy forbids compiling WebAssembly, or a worker: a
    plain sentence, with no browser's dump in it, and Tag stays disabled."""
    for copy, what in (("no-wasm.html", "without 'wasm-unsafe-eval'"),
                       ("no-worker.html", "without workers")):
        shown = page.load((site / copy).resolve().as_uri())
        notes = page.notes()
        # In plain words: the browser's reason, such as "undefined" where
        # its error event has none, is for the console only.
        check.expect(shown == notes[0] and notes == (CANNOT_START, "not-saved"),
                     f"{what}: {notes}")
        check.expect(page.browser.run("return document.getElementById('tag').disabled"),
                     f"{what}: Tag stays disabled")
        page.seen()  # the refusal is expected here


def check_held_enter(page, check, args):
    """Enter held down on Tag: one run, one download, where the driver can
    repeat a key (Chromium's and Firefox's; WebKit's cannot)."""
    browser = page.browser
    key = "wla-g54c"
    output = f"lk-buffalo-{key}.bin"
    out, written = console(args.tool, args.sample, key)
    browser.files("#image", [args.sample])
    page.clear_downloads()
    count_runs(browser)
    browser.run("""
        document.getElementById('model').value = arguments[0];
        document.getElementById('tag').focus();""", key)
    # Half a second at a usual rate of repeats: longer than a run takes.
    browser.hold("Enter", 16, 0.03)
    got = page.download(output, len(written))
    time.sleep(1)
    runs = browser.run("return window.runs")
    check.expect(got == written and runs == 1 and
                 sorted(p.name for p in page.downloads.iterdir()) == [output],
                 f"Enter held down: one run, not {runs}, and one download")


def check_framed(page, check, args, server):
    """In a frame sandboxed without 'allow-forms', Tag works."""
    browser = page.browser
    key = "wbr-g54"
    output = f"lk-buffalo-{key}.bin"
    out, written = console(args.tool, args.sample, key)
    browser.goto(server.url + "framed.html")
    browser.frame(True)
    try:
        started = until(lambda: browser.run(
            "return !document.getElementById('tag').disabled"))
        check.expect(started, "in a sandboxed frame: the page starts")
        page.clear_downloads()
        # WebKitWebDriver's clicks in a frame stop reaching it once the test
        # has run for a while; a click from the page's own script is still
        # one that the old form, blocked from submitting, ignored.
        _, shown = page.tag(args.sample, key,
                            how="script" if args.engine == "webkit" else "click")
        check.expect(shown == out and page.notes()[1] == "saved"
                     and page.download(output, len(written)) == written,
                     f"in a sandboxed frame: the console's output: {shown!r} "
                     f"{page.notes()}")
        seen = page.seen()
        check.expect(not seen, f"in a sandboxed frame: nothing reported: {seen}")
    finally:
        browser.frame(False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page", type=pathlib.Path)
    parser.add_argument("tool", type=pathlib.Path)
    parser.add_argument("sample", type=pathlib.Path)
    parser.add_argument("--engine", choices=("chromium", "firefox", "webkit"),
                        default="chromium")
    parser.add_argument("--screenshot", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=1,
                        help="how often to time the 9,999,999-byte image")
    parser.add_argument("--node-modules", type=pathlib.Path,
                        default=pathlib.Path(__file__).with_name("node_modules"))
    args = parser.parse_args()
    # Should a browser stop answering, say where, before ctest's timeout.
    faulthandler.dump_traceback_later(330)
    args.tool = args.tool.resolve()
    args.sample = args.sample.resolve()
    if not args.tool.exists():
        missing(f"the console tool {args.tool}, to compare with,")
    axe_path = args.node_modules / "axe-core" / "axe.min.js"
    if not axe_path.exists():
        missing(f"{axe_path} (npm ci --prefix tests/page)")
    check = Failures(args.engine)
    work = pathlib.Path(tempfile.mkdtemp(prefix=f"tagwrap-page-{args.engine}-"))
    downloads = work / "downloads"
    downloads.mkdir()
    # The page as built, a copy that records what it reports from the first
    # moment, and a copy whose policy forbids compiling WebAssembly.
    site = work / "site"
    site.mkdir()
    text = args.page.read_text()
    recorded = text.replace("<head>\n", "<head>\n" + RECORDER, 1)
    (site / "tagwrap.html").write_text(recorded)
    (site / "no-wasm.html").write_text(recorded.replace(" 'wasm-unsafe-eval'", "", 1))
    (site / "no-worker.html").write_text(
        recorded.replace("worker-src blob:", "worker-src 'none'", 1))
    (site / "framed.html").write_text(
        '<!doctype html><title>framed</title><link rel="icon" href="data:,">'
        '<iframe sandbox="allow-scripts '
        'allow-downloads" src="tagwrap.html" width="900" height="800"></iframe>')
    # Removed however the checks end, short of a kill.
    try:
        server = Server(site)
        browser = start_browser(args, work, downloads)
        try:
            page = Page(browser, downloads, check)
            url = (site / "tagwrap.html").as_uri()
            browser.requests()
            check.expect(page.load(url) is True, "the page starts")
            stage(args.engine, "the models and the keyboard")
            check_models_and_keyboard(page, browser, check, args)
            stage(args.engine, "every model")
            check_models(page, check, args)
            if args.screenshot:
                # Tall enough to show the messages below the page's notes.
                browser.viewport(WIDTH, 1000)
                args.screenshot.parent.mkdir(parents=True, exist_ok=True)
                args.screenshot.write_bytes(browser.screenshot())
                browser.viewport(WIDTH, HEIGHT)
            check_fits(browser, check)
            stage(args.engine, "bad inputs")
            check_bad_inputs(page, check, args, work)
            stage(args.engine, "the image's own header")
            check_trx(page, check, args, work)
            stage(args.engine, "changed files")
            check_changed(page, check, args, work)
            time_largest(page, check, args, work)
            stage(args.engine, "slips")
            check_slips(page, check, args, work)
            if args.engine != "webkit":
                stage(args.engine, "Enter held down")
                check_held_enter(page, check, args)
            seen = page.seen()
            check.expect(not seen, f"from disk: nothing reported: {seen}")
            foreign = [u for u in browser.requests()
                       if u != url and not u.startswith(("blob:", "data:"))]
            check.expect(not foreign, f"from disk: no request beyond the page: {foreign}")

            # Over HTTP: one run, nothing reported, nothing asked but the page.
            stage(args.engine, "over HTTP")
            server.paths.clear()
            check.expect(page.load(server.url + "tagwrap.html") is True,
                         "over HTTP: the page starts")
            out, written = console(args.tool, args.sample, "wla-g54")
            page.clear_downloads()
            _, shown = page.tag(args.sample, "wla-g54")
            check.expect(shown == out and page.download(
                "lk-buffalo-wla-g54.bin", len(written)) == written,
                "over HTTP: the console's messages and output")
            refused = browser.run("""
                return new Promise((done) => {
                  document.addEventListener('securitypolicyviolation',
                      (e) => done(e.effectiveDirective), { once: true });
                  fetch('https://example.com/').catch(() => {});
                  setTimeout(() => done('allowed'), 5000);
                });""")
            check.expect(refused == "connect-src",
                         f"the page's policy refuses a fetch: {refused}")
            seen = [s for s in page.seen() if "example.com" not in s]
            check.expect(not seen, f"over HTTP: nothing reported: {seen}")
            check.expect(server.paths == ["/tagwrap.html"],
                         f"over HTTP: no request beyond the page: {server.paths}")

            stage(args.engine, "in a sandboxed frame")
            check_framed(page, check, args, server)
            stage(args.engine, "cannot start")
            check_cannot_start(page, check, site)
        finally:
            browser.quit()
            server.close()
        axe = axe_path.read_text()
        for dark in (False, True):
            check_scheme(args, work, check, dark, axe)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.engine}: ok" if check.count == 0
          else f"{args.engine}: {check.count} failures")
    return 1 if check.count else 0


if __name__ == "__main__":
    sys.exit(main())
