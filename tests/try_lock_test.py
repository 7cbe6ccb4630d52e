#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""examples/try_lock against a holder (this process, through fcntl.lockf)
and against a file that its user may not write: it says "held by another
process" for the first alone, and open(2)'s reason for the second, even
while the file is also held.  Run as root, the example runs as nobody on a
file of root's; run as an ordinary user, on a file that the owner's own bits
keep from being written.

Environment: OPENLOCK_EXAMPLE (the program), OPENLOCK_EMULATOR (what runs it
in a cross build).
"""
import fcntl
import os
import pwd
import subprocess
import sys
import tempfile
import unittest

EXAMPLE = os.environ.get("OPENLOCK_EXAMPLE")
EXAMPLE_CMD = [*os.environ.get("OPENLOCK_EMULATOR", "").split(), EXAMPLE]
DEADLINE = 30  # seconds before the test gives up on something that should happen


def as_nobody():
    """preexec_fn: run the example as an ordinary user, when the test runs as
    root; run as one, the test's own user is that user."""
    if os.geteuid() == 0:
        user = pwd.getpwnam("nobody")
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)


class TryLock(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="try_lock.")
        self.addCleanup(self.dir.cleanup)
        os.chmod(self.dir.name, 0o755)
        self.path = os.path.join(self.dir.name, "lock")
        open(self.path, "w").close()

    def run_example(self, user=None):
        done = subprocess.run([*EXAMPLE_CMD, self.path], capture_output=True, text=True,
                              timeout=DEADLINE, preexec_fn=user)
        return done.returncode, done.stderr

    def nobody_reaches_the_example(self):
        """Whether the user the example runs as can start it: a build in a
        folder of root's alone (a mktemp -d) is out of nobody's reach."""
        try:
            done = subprocess.run([*EXAMPLE_CMD, os.path.join(self.dir.name, "missing", "x")],
                                  capture_output=True, timeout=DEADLINE, preexec_fn=as_nobody)
        except PermissionError:
            return False
        return done.returncode == 2  # the example's own answer: the open failed

    def test_held_unwritable_both_and_free_are_told_apart(self):
        if not self.nobody_reaches_the_example():
            self.skipTest(f"{EXAMPLE} is out of an ordinary user's reach here")
        held = f"try_lock: {self.path}: held by another process\n"
        denied = f"try_lock: {self.path}: Permission denied\n"
        self.assertEqual(self.run_example(), (0, ""))
        with open(self.path, "rb+") as holder:
            fcntl.lockf(holder, fcntl.LOCK_EX)
            self.assertEqual(self.run_example(), (1, held))
            # Not writable by the user the example runs as, and held: the
            # open is refused before any lock is asked for.
            os.chmod(self.path, 0o644 if os.geteuid() == 0 else 0o444)
            self.assertEqual(self.run_example(as_nobody), (2, denied))
        self.assertEqual(self.run_example(as_nobody), (2, denied))


if __name__ == "__main__":
    if not EXAMPLE:
        sys.exit("try_lock_test.py: OPENLOCK_EXAMPLE must name the example program")
    unittest.main()
