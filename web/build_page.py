#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Puts the page together: the template with its style, the module that
emscripten wrote (the WebAssembly inlined) and the page's script, all in one
file, under a Content-Security-Policy that allows exactly these and no
connection at all.

Usage: build_page.py TEMPLATE MODULE_JS OUTPUT_HTML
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
    template, module, output = map(pathlib.Path, sys.argv[1:])
    here = template.parent
    style = (here / "page.css").read_text()
    script = (here / "page.js").read_text()
    module_js = module.read_text()
    for name, text in (("module", module_js), ("script", script)):
        if "</script" in text.lower():
            sys.exit(f"build_page.py: the {name} holds </script")
    csp = "; ".join([
        "default-src 'none'",
        # Instantiating the inlined WebAssembly is what 'wasm-unsafe-eval'
        # allows; nothing is evaluated from text.
        f"script-src {digest(module_js)} {digest(script)} 'wasm-unsafe-eval'",
        f"style-src {digest(style)}",
        "base-uri 'none'",
        "form-action 'none'",
    ])
    values = {"CSP": csp, "STYLE": style, "MODULE": module_js, "SCRIPT": script}
    page = template.read_text()
    for key in values:
        if page.count(f"@{key}@") != 1:
            sys.exit(f"build_page.py: @{key}@ is not in the template once")
    page = re.sub(r"@(CSP|STYLE|MODULE|SCRIPT)@", lambda m: values[m[1]], page)
    output.write_text(page)


if __name__ == "__main__":
    main()
