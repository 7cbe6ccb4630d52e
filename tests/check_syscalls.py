#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs syscall_probe under strace and checks the exact system calls that one
openlock call makes: nothing beyond open and fcntl, and close only when the
lock was refused; O_TRUNC adds one fstat and one ftruncate once the lock is
held, and never reaches open."""
import os
import subprocess
import sys
import tempfile

EXPECTED = {
    "granted": ["openat", "fcntl"],
    "refused": ["openat", "fcntl", "close"],
    "missing": ["openat"],
    "accmode": [],
    "truncated": ["openat", "fcntl", "fstat", "ftruncate"],
    "truncate-refused": ["openat", "fcntl", "close"],
}

# The names a call goes by in the trace, by architecture and C library: a
# 32-bit system has fcntl64 and ftruncate64 for 64-bit offsets, and glibc
# makes fstat of newfstatat, fstatat64 or statx on an empty path.
SAME_CALL = {"fcntl64": "fcntl", "ftruncate64": "ftruncate", "newfstatat": "fstat",
             "fstat64": "fstat", "fstatat64": "fstat", "statx": "fstat"}


def calls_between_markers(trace):
    """The calls between the markers, and the open's line."""
    calls, inside, opened = [], False, ""
    for line in trace.splitlines():
        name = line.split("(", 1)[0].strip()
        if name == "write" and line.startswith('write(-1, "begin"'):
            inside = True
        elif name == "write" and line.startswith('write(-1, "end"'):
            return calls, opened
        elif inside and name:
            calls.append(SAME_CALL.get(name, name))
            opened = line if name in ("open", "openat") else opened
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
                calls, opened = calls_between_markers(f.read())
            ok = run.returncode == 0 and calls == expected and "O_TRUNC" not in opened
            failures += not ok
            print(f"{'ok' if ok else 'FAILED'}: {case}: {' '.join(calls) or '(none)'}"
                  f" (expected {' '.join(expected) or '(none)'}, probe exit {run.returncode})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
