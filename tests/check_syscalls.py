#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs syscall_probe under strace and checks the exact system calls that one
openlock call makes: nothing beyond open and fcntl, and close only when the
lock was refused."""
import os
import subprocess
import sys
import tempfile

EXPECTED = {
    "granted": ["openat", "fcntl"],
    "refused": ["openat", "fcntl", "close"],
    "missing": ["openat"],
    "accmode": [],
}


def calls_between_markers(trace):
    calls, inside = [], False
    for line in trace.splitlines():
        name = line.split("(", 1)[0].strip()
        if name == "write" and line.startswith('write(-1, "begin"'):
            inside = True
        elif name == "write" and line.startswith('write(-1, "end"'):
            return calls
        elif inside and name:
            # A 32-bit system names the call with 64-bit offsets fcntl64.
            calls.append("fcntl" if name == "fcntl64" else name)
    raise SystemExit("markers not found in the trace:\n" + trace)


def main():
    strace, probe = sys.argv[1], sys.argv[2]
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "file")
        open(path, "w").close()
        for case, expected in EXPECTED.items():
            log = os.path.join(scratch, case + ".trace")
            run = subprocess.run([strace, "-qq", "-o", log, probe, case, path])
            with open(log) as f:
                calls = calls_between_markers(f.read())
            ok = run.returncode == 0 and calls == expected
            failures += not ok
            print(f"{'ok' if ok else 'FAILED'}: {case}: {' '.join(calls) or '(none)'}"
                  f" (expected {' '.join(expected) or '(none)'}, probe exit {run.returncode})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
