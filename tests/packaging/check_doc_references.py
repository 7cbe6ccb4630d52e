#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the documentation, as installed, points at what is installed
beside it: each relative link of the README and of the pages of doc/, and
each doc/... or examples/... that the README or a man page names, resolves
in DOC_FOLDER (an installed share/doc/openlock, or a Debian package's
/usr/share/doc/PACKAGE).  Man pages may be gzipped, as Debian ships them;
the documents themselves must not be, or their links would break.

    check_doc_references.py DOC_FOLDER [MAN_PAGE...]
"""
import glob
import gzip
import os
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")
# A path into the documentation folder, as the text names it: `doc/x.md`,
# `examples/x.c` in Markdown, doc/x.md or examples/x.c after a roff font macro.
NAMED = re.compile(r"(?<![\w/.-])((?:doc|examples)/[\w.-]+\.(?:md|cpp|c))(?![\w])")


def read(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return f.read()


def main():
    folder, pages = sys.argv[1], sys.argv[2:]
    problems = []
    documents = [os.path.join(folder, "README.md")] + sorted(
        glob.glob(os.path.join(folder, "doc", "*.md")))
    for document in documents:
        if not os.path.isfile(document):
            problems.append(f"{document}: not installed (or compressed)")
            continue
        text = read(document)
        for target in LINK.findall(text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                continue
            path = os.path.join(os.path.dirname(document), target.split("#")[0])
            if not os.path.exists(path):
                problems.append(f"{document}: link to {target}: {path} is not installed")
    for named_in in documents[:1] + pages:
        if not os.path.isfile(named_in):
            problems.append(f"{named_in}: not installed")
            continue
        text = read(named_in).replace("\\-", "-")
        for name in sorted(set(NAMED.findall(text))):
            if not os.path.isfile(os.path.join(folder, name)):
                problems.append(f"{named_in} names {name}, which is not in {folder}")
    for problem in problems:
        print("FAILED:", problem, file=sys.stderr)
    if not problems:
        print(f"{folder}: every reference of {len(documents)} documents and {len(pages)} "
              "man pages resolves")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
