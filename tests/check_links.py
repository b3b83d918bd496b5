#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that every relative link in the given Markdown files, and in the
Markdown files of the given directories, resolves: the file it names
exists, and so does the heading its #anchor names.

Usage: check_links.py FILE_OR_DIRECTORY...
"""
import pathlib
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def anchors(path):
    """The anchors of the headings of `path`, as GitHub makes them."""
    found = set()
    seen = {}
    in_code = False
    for line in path.read_text().splitlines():
        if line.startswith("```"):
            in_code = not in_code
        match = None if in_code else HEADING.match(line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match[1].strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def main():
    files = []
    for arg in map(pathlib.Path, sys.argv[1:]):
        files += sorted(arg.glob("*.md")) if arg.is_dir() else [arg]
    broken = 0
    checked = 0
    for source in files:
        text = re.sub(r"```.*?```", "", source.read_text(), flags=re.S)
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target):
                continue  # a web address
            checked += 1
            name, _, anchor = target.partition("#")
            path = (source.parent / name).resolve() if name else source
            if not path.exists():
                print(f"FAIL {source}: {target}: no such file")
                broken += 1
            elif anchor and path.suffix == ".md" and anchor not in anchors(path):
                print(f"FAIL {source}: {target}: no such heading")
                broken += 1
    print(f"{checked} links checked, {broken} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
