#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that every test ctest knows in a build has a name of its own: made
of letters, digits and . _ / - alone, as a GoogleTest case's name generator
makes it, with no part of GoogleTest's list comment (`# GetParam() = ...`,
which for a struct is a dump of its bytes that changes with each build).

    check_test_names.py CTEST BUILD_DIR
"""
import json
import re
import subprocess
import sys

READABLE = re.compile(r"[A-Za-z0-9_./-]+")


def main(ctest, build):
    listed = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                            capture_output=True, text=True, check=True)
    names = [test["name"] for test in json.loads(listed.stdout)["tests"]]
    bad = [name for name in names if not READABLE.fullmatch(name)]
    for name in bad:
        print(f"not a name of its own: {name!r}")
    print(f"{len(names)} test names, {len(bad)} unreadable")
    return 1 if bad or not names else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
