#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks that every message the man page's DIAGNOSTICS lists is one that
some test made the tool print, in this run of the suite.

The end-to-end tests keep what the tool printed in a record for each test
(RECORDS, one file per test that ran). Each message the man page sets in
bold, with its italic parts standing for any text, must match a line of
those records: a message given under .TP whole, one given under another
message's .TP (its `what`) within that message, and one given in running
text (such as the line every run prints first) anywhere in a line. Those
the page marks "Windows only" are checked on Windows, the others elsewhere.

Only a run of the whole suite can show what its tests print: a run of some
tests skips, as does a run in which a test skipped, if a message is missing.

Usage: check_diagnostics.py MAN_PAGE RECORDS posix|windows [EMULATOR]
       TEST_BINARY
"""
import pathlib
import re
import subprocess
import sys

SKIP = 77


def roff_words(line):
    """The arguments of the macro line `line`, its escapes undone."""
    line = line.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")
    words = re.findall(r'"([^"]*)"|(\S+)', line)
    return [quoted or bare for quoted, bare in words][1:]


def message_pattern(line):
    """The regular expression of the message that the .B or .BI `line`
    sets: its bold parts as they are, its italic ones as any text."""
    words = roff_words(line)
    if line.startswith(".BI"):
        # A last lone comma or full stop is the sentence's, not the message's.
        if len(words) > 1 and words[-1] in (",", "."):
            words = words[:-1]
        parts = [re.escape(word) if i % 2 == 0 else ".*"
                 for i, word in enumerate(words)]
        return "".join(parts), words
    return re.escape(" ".join(words)), words


def diagnostics(man):
    """Each message of the DIAGNOSTICS section: (its text as the page sets
    it, its pattern, how it must match, whether it is Windows only)."""
    section = man.partition("\n.SH DIAGNOSTICS\n")[2].partition("\n.SH ")[0]
    lines = section.splitlines()
    found = []
    parent = None  # the pattern's parts around `what`, for those below it
    depth = 0
    for i, line in enumerate(lines):
        if line == ".RS":
            depth += 1
            continue
        if line == ".RE":
            depth -= 1
            continue
        if not line.startswith((".B ", ".BI ")):
            continue
        pattern, words = message_pattern(line)
        shown = "".join(words) if line.startswith(".BI") else " ".join(words)
        described = []
        for following in lines[i + 1:]:
            if following.startswith((".TP", ".RE", ".RS", ".PP", ".IP")):
                break
            described.append(following)
        windows = "Windows only" in " ".join(described)
        if i == 0 or lines[i - 1] != ".TP":
            found.append((shown, pattern, "within", windows))
        elif depth == 0:
            found.append((shown, pattern, "whole", windows))
            what = [j for j, word in enumerate(words)
                    if j % 2 == 1 and word == "what"]
            parent = None
            if what and line.startswith(".BI"):
                j = what[0]
                before = "".join(re.escape(w) if k % 2 == 0 else ".*"
                                 for k, w in enumerate(words[:j]))
                after = "".join(re.escape(w) if k % 2 == 0 else ".*"
                                for k, w in enumerate(words[j + 1:], j + 1))
                parent = (before, after)
        elif parent is not None:
            # What follows the part may be the name that could not be
            # removed, which the page gives after these.
            found.append((shown, parent[0] + pattern + ".*" + parent[1],
                          "whole", windows))
    return found


def all_tests(command):
    """The names of every test of the test binary, as CTest names them."""
    listed = subprocess.run([*command, "--gtest_list_tests"],
                            capture_output=True, check=True, timeout=120)
    names = []
    suite = ""
    for line in listed.stdout.decode().splitlines():
        name = line.split("#")[0].rstrip()
        if not name:
            continue
        if not line.startswith(" "):
            suite = name
        elif not (suite.startswith("DISABLED_") or
                  name.strip().startswith("DISABLED_")):
            names.append(suite + name.strip())
    return {name.replace("/", "_") for name in names}


def label(reason):
    """Prints why this check skipped where CTest lists it at the end."""
    reason = re.sub(r"[<>\n]", " ", reason)
    print(f"<CTestLabel>skipped doc_diagnostics: {reason}</CTestLabel>")


def main():
    man, records, platform, *command = sys.argv[1:]
    records = pathlib.Path(records)
    messages = [m for m in diagnostics(pathlib.Path(man).read_text())
                if m[3] == (platform == "windows")]
    if not messages:
        print(f"FAIL {man} lists no messages for {platform}")
        return 1

    ran = {path.stem for path in records.glob("*.printed")}
    missing = all_tests(command) - ran
    if missing:
        label(f"{len(missing)} tests did not run, as in a run of some "
              "tests; the whole suite shows what the tool prints")
        return SKIP

    printed = set()
    for path in records.glob("*.printed"):
        printed.update(path.read_bytes().decode(errors="replace").splitlines())
    unseen = []
    for shown, pattern, how, _ in messages:
        match = re.compile(pattern)
        if how == "whole":
            seen = any(match.fullmatch(line) for line in printed)
        else:
            seen = any(match.search(line) for line in printed)
        print(f"{'ok  ' if seen else 'FAIL'} {shown}")
        if not seen:
            unseen.append(shown)
    print(f"{len(messages)} messages of {man} looked for in what "
          f"{len(ran)} tests made the tool print, {len(unseen)} not found")
    if not unseen:
        return 0
    skipped = [path.stem for path in records.glob("*.skipped")]
    if skipped:
        label(f"no test that ran printed {' or '.join(map(repr, unseen))}, "
              f"and {len(skipped)} tests that may print it skipped")
        return SKIP
    print("No test makes the tool print these: the man page lists a message "
          "the tool cannot print, or a test is missing.")
    return 1


if __name__ == "__main__":
    sys.exit(main())
