#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Puts the page together: the template with its style, the WebAssembly in
base64, the module that emscripten wrote with the worker that runs it, and
the page's script, all in one file, under a Content-Security-Policy that
allows exactly these and no connection at all.

Usage: build_page.py TEMPLATE MODULE_JS MODULE_WASM OUTPUT_HTML
"""
import base64
import hashlib
import pathlib
import re
import sys


def digest(text):
    """The CSP source that allows the inline element holding `text`."""
    value = base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()
    return f"'sha256-{value}'"


def main():
    template, module, wasm, output = map(pathlib.Path, sys.argv[1:])
    here = template.parent
    style = (here / "page.css").read_text()
    script = (here / "page.js").read_text()
    worker = module.read_text() + "\n" + (here / "worker.js").read_text()
    for name, text in (("worker", worker), ("script", script)):
        # Either would end the element early, or change how it is parsed.
        if "</script" in text.lower() or "<!--" in text:
            sys.exit(f"build_page.py: the {name} holds </script or <!--")
    csp = "; ".join([
        "default-src 'none'",
        # The worker's code and the WebAssembly sit in the page as data,
        # which only the page's one script turns into a worker and a module;
        # 'wasm-unsafe-eval' allows compiling it, and nothing is evaluated
        # from text.
        f"script-src {digest(script)} 'wasm-unsafe-eval'",
        "worker-src blob:",
        f"style-src {digest(style)}",
        # The empty icon, which keeps the browser from asking for one.
        "img-src data:",
        "base-uri 'none'",
        "form-action 'none'",
    ])
    values = {"CSP": csp, "STYLE": style, "WORKER": worker,
              "WASM": base64.b64encode(wasm.read_bytes()).decode(),
              "SCRIPT": script}
    page = template.read_text()
    for key in values:
        if page.count(f"@{key}@") != 1:
            sys.exit(f"build_page.py: @{key}@ is not in the template once")
    page = re.sub(r"@(CSP|STYLE|WORKER|WASM|SCRIPT)@",
                  lambda m: values[m[1]], page)
    output.write_text(page)


if __name__ == "__main__":
    main()
