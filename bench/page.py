#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Times the page against bench/minimal.html, the least a page must do, on
a 9,999,999-byte image, from the click on Tag to the finished download on
disk: each page in turn within each round, in a rotating order, all in one
browser session, every page opened from disk. Prints each page's times, its
median, and the median of its times divided by minimal.html's in the same
round. More than one page may be given, to set one build against another.
It prints figures; it is no test.

Usage: bench/page.py --engine ENGINE [--rounds N] PAGE [PAGE...]
Run WebKit under xvfb-run. Uses the browser drivers of tests/page.
"""
import argparse
import pathlib
import random
import shutil
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "page"))
import test_page  # noqa: E402  (the drivers, after the path is set)

OUTPUT = "lk-buffalo-wbr2-g54s.bin"
SIZE = 9_999_999
HEADER = len("WBR2-G54S 2.30 6.10\nfilelen=9999999\n")


def time_one(browser, downloads, url, image):
    """Loads `url`, waits until Tag can be pressed and the page is idle,
    then returns the seconds from the click to the finished download."""
    browser.goto(url)
    test_page.until(lambda: browser.run(
        "return !document.getElementById('tag').disabled"))
    browser.files("#image", [image])
    if browser.run("return !!document.getElementById('model')"):
        browser.run("document.getElementById('model').value = 'wbr2-g54s'")
    # The page makes its first worker once it has started.
    time.sleep(0.5)
    for path in downloads.iterdir():
        path.unlink()
    path = downloads / OUTPUT
    started = time.monotonic()
    browser.click("#tag")

    def done():
        partial = [p for p in downloads.iterdir()
                   if p.suffix in (".crdownload", ".part", ".download")]
        return (not partial and path.exists()
                and path.stat().st_size == SIZE + HEADER)
    if not test_page.until(done, 60, 0.002):
        sys.exit(f"{url}: no download")
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pages", type=pathlib.Path, nargs="+")
    parser.add_argument("--engine", choices=("chromium", "firefox", "webkit"),
                        default="chromium")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--node-modules", type=pathlib.Path,
                        default=HERE.parent / "tests" / "page" / "node_modules")
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tagwrap-bench-page-"))
    try:
        downloads = work / "downloads"
        downloads.mkdir()
        image = work / "largest.trx"
        image.write_bytes(test_page.trx(SIZE))
        pages = [HERE / "minimal.html"] + [p.resolve() for p in args.pages]
        urls = [p.as_uri() for p in pages]
        browser = test_page.start_browser(args, work, downloads)
        times = {url: [] for url in urls}
        try:
            for round_ in range(args.rounds):
                order = urls[round_ % len(urls):] + urls[:round_ % len(urls)]
                for url in order:
                    times[url].append(time_one(browser, downloads, url, image))
        finally:
            browser.quit()
        floor = times[urls[0]]
        print(f"{args.engine}, {SIZE:,}-byte image, {args.rounds} rounds, "
              "click to finished download")
        for page, url in zip(pages, urls):
            ratios = [t / f for t, f in zip(times[url], floor)]
            print(f"{page}: {', '.join(f'{t:.3f}' for t in times[url])} s; "
                  f"median {statistics.median(times[url]):.3f} s; "
                  f"median ratio to minimal.html "
                  f"{statistics.median(ratios):.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
