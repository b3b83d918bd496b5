#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what the documents say of the models and the version against the
built tool: the man page's model table must list exactly the keys of the
tool's usage text, in its order, each with the header line the tool writes
for it (run on a tiny image); every other key or header line the documents
name must be one of those; every example run they show (a line
`$ tagwrap ARGS`, or `$ some/dir/tagwrap ARGS`, in a code block, followed by
what it prints) must print exactly that, run on the shipped sample under
the name the example gives it; and every version they state, in the man
page's title line, in a file name such as `tagwrap_0.2_amd64.deb` or at the
top of a Debian changelog, must be the one in the tool's usage text.

Usage: check_doc_models.py TAGWRAP SAMPLE DOCUMENT...
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HEADER = re.compile(r"\b([A-Z0-9]+(?:-[A-Z0-9]+)+ \d+\.\d+ \d+\.\d+)\b")
OUTPUT_NAME = re.compile(r"lk-buffalo-([^\s`*\\<>]+?)\.bin")
# A version in a file name, as in tagwrap-0.2-win64.zip or tagwrap_0.2_all.deb.
FILE_VERSION = re.compile(r"\btagwrap[-_](\d+(?:\.\d+)+)[-_]")
EXAMPLE = re.compile(r"\$ (?:\S*/)?tagwrap\b")


def run(tool, args, cwd):
    """What `tool` prints, run with `args` in `cwd`."""
    done = subprocess.run([tool, *args], cwd=cwd, capture_output=True,
                          timeout=60, check=False)
    return done.stdout.decode()


def tool_models(tool, scratch):
    """The tool's models, in the order of its usage text, each with the
    header line it writes."""
    usage = run(tool, [], scratch)
    keys = re.findall(r"^  (\S+)$",
                      usage.partition("supported model strings:")[2], re.M)
    (scratch / "tiny.trx").write_bytes(b"HDR0" + bytes(28))
    models = {}
    for key in keys:
        run(tool, ["tiny.trx", key], scratch)
        written = scratch / f"lk-buffalo-{key}.bin"
        models[key] = (written.read_bytes().split(b"\n")[0].decode()
                       if written.exists() else None)
    return models


def roff_text(text):
    """The text of man page source, without the escapes that matter here."""
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\(bu", "*").replace("\\e", "\\")


def man_model_table(man):
    """The (key, header line) rows of the man page's MODELS table."""
    section = man.partition(".SH MODELS")[2].partition("\n.SH ")[0]
    table = section.partition("\n.TS")[2].partition("\n.TE")[0]
    rows = [line.split("\t") for line in table.splitlines() if "\t" in line]
    return [(roff_text(key), roff_text(head)) for key, head in rows]


def code_blocks(path, text):
    """The lines of each code block of `text`: fenced in Markdown, between
    .nf and .fi in the man page."""
    if path.suffix == ".md":
        blocks = re.findall(r"^```[^\n]*\n(.*?)^```", text, re.M | re.S)
    else:
        blocks = [roff_text(block) for block in
                  re.findall(r"^\.nf\n(.*?)^\.fi", text, re.M | re.S)]
    return [block.splitlines() for block in blocks]


def examples(path, text):
    """Each example run in `text`: its arguments and what it prints, where
    the document shows what it prints."""
    found = []
    for lines in code_blocks(path, text):
        starts = [i for i, line in enumerate(lines)
                  if EXAMPLE.match(line)] + [len(lines)]
        for start, end in zip(starts, starts[1:]):
            shown = lines[start + 1:end]
            if shown:
                found.append((lines[start].split()[2:], "\n".join(shown)))
    return found


def main():
    tool, sample, *docs = sys.argv[1:]
    tool = os.path.abspath(tool)
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)
            print(f"FAIL {what}")

    with tempfile.TemporaryDirectory() as scratch:
        models = tool_models(tool, pathlib.Path(scratch))
        banner = re.search(r"tagwrap v(\S+) ", run(tool, [], scratch))
    version = banner.group(1) if banner else None
    expect(version, f"{tool} states no version in its usage text")
    expect(models, f"{tool} lists no models in its usage text")
    expect(all(models.values()), f"{tool} writes no header for "
           f"{[key for key, head in models.items() if head is None]}")
    heads = set(models.values())

    checked = 0
    for path in map(pathlib.Path, docs):
        text = path.read_text()
        if path.name == "changelog":
            top = re.match(r"tagwrap \(([^)]+)\)", text)
            expect(top and top.group(1) == version,
                   f"{path}: the latest entry is not for version {version}")
            checked += 1
            continue
        plain = roff_text(text) if path.suffix != ".md" else text
        for stated in FILE_VERSION.findall(plain):
            expect(stated == version, f"{path}: names version {stated}, "
                   f"but the tool is version {version}")
            checked += 1
        if path.suffix != ".md":
            title = re.search(r'^\.TH .*"tagwrap ([^"]+)"', text, re.M)
            expect(title and title.group(1) == version,
                   f"{path}: the title line does not state version {version}")
            checked += 1
            table = man_model_table(text)
            expect([key for key, _ in table] == list(models),
                   f"{path}: the MODELS table lists {[k for k, _ in table]}, "
                   f"but the tool's usage text {list(models)}")
            for key, head in table:
                expect(models.get(key) == head,
                       f"{path}: the MODELS table gives {key} the header "
                       f"{head!r}, but the tool writes {models.get(key)!r}")
            checked += len(table)
        for row in re.findall(r"^\|\s*`([^`]+)`\s*\|\s*`([^`]+)`\s*\|", text,
                              re.M):
            expect(models.get(row[0]) == row[1],
                   f"{path}: the row {row} is not the tool's "
                   f"({row[0]}: {models.get(row[0])})")
            checked += 1
        for key in OUTPUT_NAME.findall(plain):
            expect(key == "<model>" or key == "model" or key in models,
                   f"{path}: lk-buffalo-{key}.bin names no model of the tool")
            checked += 1
        for head in HEADER.findall(plain):
            expect(head in heads, f"{path}: {head!r} is no header line the "
                   "tool writes")
            checked += 1
        for args, shown in examples(path, text):
            with tempfile.TemporaryDirectory() as scratch:
                # The example's input is the shipped sample, by its name.
                if args and not args[0].startswith("-"):
                    input_path = pathlib.Path(scratch, args[0])
                    input_path.parent.mkdir(parents=True, exist_ok=True)
                    shutil.copyfile(sample, input_path)
                printed = run(tool, args, scratch)
            # A block cannot show whether its last line ends in a line feed.
            printed = printed[:-1] if printed.endswith("\n") else printed
            expect(printed == shown,
                   f"{path}: `tagwrap {' '.join(args)}` prints\n{printed!r}\n"
                   f"     but the document shows\n{shown!r}")
            checked += 1
    print(f"{checked} facts checked against {tool}, {len(failures)} wrong")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
