#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every code block of the README and the man pages, taken out of the text
as it stands and checked as what it is:

  C       compiled with -std=c99 -pedantic -Wall -Werror against the header
          and the library just built; a block with main() is linked too
  C++     the same with -std=c++17
  sh      bash -n (the Install blocks are run by tests/packaging/)

A block that is a fragment says so just before it, in the README as
`<!-- snippet: fragment; given: DECLARATIONS -->` on the line above the
fence, in a man page as `.\\" snippet: fragment; given: ...` above `.EX`.
A fragment's leading preprocessor lines and one-line `static` definitions
stay at file scope after the given declarations; the rest becomes the body
of a function.  Only its last lines' unused variables are forgiven.  A man
page's block that shows what a command prints is marked `snippet: output`;
in the README output has a plain fence, and cmake blocks are left to
tests/consumers/.

    doc_snippets_test.py SOURCE_DIR INCLUDE_DIR LIBRARY_DIR CC CXX
"""
import os
import re
import subprocess
import sys
import tempfile

MARK = re.compile(r"snippet:\s*(\w+)(?:;\s*given:\s*(.*?))?\s*(?:-->)?$")


def markdown_blocks(path):
    """(line, language, mark, text) of each fenced block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    at = 0
    while at < len(lines):
        fence = re.match(r"^```(\w*)$", lines[at])
        if not fence:
            at += 1
            continue
        start = at
        mark = MARK.search(lines[at - 1]) if at > 0 and "snippet:" in lines[at - 1] else None
        at += 1
        body = []
        while at < len(lines) and lines[at] != "```":
            body.append(lines[at])
            at += 1
        yield start + 1, fence.group(1), mark, "\n".join(body) + "\n"
        at += 1


def unroff(line):
    for escape, text in (("\\&", ""), ("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'),
                         ("\\(rs", "\\"), ("\\e", "\\")):
        line = line.replace(escape, text)
    return line


def man_blocks(path):
    """The .EX/.EE blocks of a man page: C where they include a header,
    else shell."""
    lines = open(path, encoding="utf-8").read().split("\n")
    mark = None
    at = 0
    while at < len(lines):
        line = lines[at]
        if line.startswith('.\\"') and "snippet:" in line:
            mark = MARK.search(line)
        elif line == ".EX":
            start = at
            body = []
            at += 1
            while lines[at] != ".EE":
                body.append(unroff(lines[at]))
                at += 1
            text = "\n".join(body) + "\n"
            yield start + 1, "c" if "#include" in text else "sh", mark, text
            mark = None
        elif not line.startswith("."):
            mark = None
        at += 1


def as_unit(language, mark, text):
    """The block as a translation unit, and whether it is a whole program."""
    if mark is None or mark.group(1) != "fragment":
        return text, re.search(r"^int\s*\n?main\s*\(", text, re.M) is not None
    head, body = [], text.split("\n")
    while body and (body[0].startswith("#") or body[0] == "" or
                    re.match(r"^static .*\}$", body[0])):
        head.append(body.pop(0))
    given = mark.group(2) or ""
    # The feature-test macros must come before the given declarations'
    # headers, as before any other.
    defines = [line for line in head if line.startswith("#define _")]
    rest = [line for line in head if line not in defines]
    extra = "#include <string>\n" if language == "cpp" else ""
    return ("\n".join(defines) + "\n" + extra + "\n".join(rest) + "\n" + given + "\n"
            "void documented_fragment(void);\nvoid documented_fragment(void) {\n" +
            "\n".join(body) + "\n}\n"), False


def check(language, mark, text, scratch, number, tools):
    """None when the block passes, else what went wrong."""
    if mark is not None and mark.group(1) == "output":
        return None
    if language == "sh":
        done = subprocess.run(["bash", "-n"], input=text, capture_output=True, text=True)
        return done.stderr or None if done.returncode != 0 else None
    if language not in ("c", "cpp"):
        return None
    unit, program = as_unit(language, mark, text)
    source = os.path.join(scratch, f"snippet{number}.{language}")
    with open(source, "w") as f:
        f.write(unit)
    compiler, standard = (tools["cc"], "-std=c99") if language == "c" else (tools["cxx"],
                                                                             "-std=c++17")
    argv = [compiler, standard, "-pedantic", "-Wall", "-Werror", f"-I{tools['include']}"]
    if mark is not None and mark.group(1) == "fragment":
        argv += ["-Wno-unused-variable", "-Wno-unused-but-set-variable"]
    if program:
        argv += [source, "-o", source + ".out", f"-L{tools['lib']}", "-lopenlock", "-lpthread"]
    else:
        argv += ["-c", source, "-o", source + ".o"]
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        return f"{' '.join(argv)}\n{done.stderr}--- as compiled:\n{unit}"
    return None


def main():
    source, include, lib, cc, cxx = sys.argv[1:6]
    tools = {"include": include, "lib": lib, "cc": cc, "cxx": cxx}
    pages = [("README.md", markdown_blocks)] + [
        (os.path.join("man", page), man_blocks) for page in ("openlock.1", "openlock.3")]
    failures, counted = [], {}
    with tempfile.TemporaryDirectory(prefix="openlock-snippets-") as scratch:
        number = 0
        for page, blocks in pages:
            for line, language, mark, text in blocks(os.path.join(source, page)):
                number += 1
                kind = mark.group(1) if mark else "whole"
                what = f"{page}:{line} ({language or 'plain'}, {kind})"
                counted[page] = counted.get(page, 0) + 1
                problem = check(language, mark, text, scratch, number, tools)
                print(("FAILED " if problem else "ok     ") + what)
                if problem:
                    failures.append(f"{what}:\n{problem}")
    for page in (page for page, _ in pages):
        if not counted.get(page):
            failures.append(f"{page}: no code block found; is the extractor reading it right?")
    for failure in failures:
        print("\n" + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
