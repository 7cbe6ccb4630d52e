#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""examples/bounded_wait_threads against a holder (this process, through
fcntl.lockf): its waiting threads give up on time, each on its own timer, with
the main thread in pthread_join and two more threads asleep in read(2), and
get the lock when the holder lets go first.  The example itself fails when a
sleeping thread's read is interrupted or a descriptor is left open.

Environment: OPENLOCK_EXAMPLE (the program), OPENLOCK_EMULATOR (what runs it
in a cross build).
"""
import fcntl
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import unittest

from support import waiting_lock_requests

EXAMPLE = os.environ.get("OPENLOCK_EXAMPLE")
EXAMPLE_CMD = [*os.environ.get("OPENLOCK_EMULATOR", "").split(), EXAMPLE]
DEADLINE = 30  # seconds before the test gives up on something that should happen
GAVE_UP = re.compile(r"thread (\d+): .* still locked, gave up after ([0-9.]+) s of ([0-9.]+)$")
LOCKED = re.compile(r"thread (\d+): .* locked after ([0-9.]+) s$")


def until(predicate, what):
    end = time.monotonic() + DEADLINE
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError(f"never: {what}")
        time.sleep(0.001)


class Example:
    """The example, run with a wait in seconds for each thread; its lines are
    read as it prints them."""

    def __init__(self, path, *seconds):
        self.proc = subprocess.Popen([*EXAMPLE_CMD, path, *map(str, seconds)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pending = b""

    def line(self):
        end = time.monotonic() + DEADLINE
        while b"\n" not in self.pending:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError(f"no line from the example in {DEADLINE} s: {self.pending!r}")
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError(f"the example ended before a line: {self.finish()}")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def finish(self):
        """Its status and what else it printed, both streams."""
        out, err = self.proc.communicate(timeout=DEADLINE)
        return self.proc.returncode, (self.pending + out).decode(), err.decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


class BoundedWaitThreads(unittest.TestCase):
    def setUp(self):
        fd, self.path = tempfile.mkstemp(prefix="bounded_wait_threads.")
        self.holder = os.fdopen(fd, "r+")
        fcntl.lockf(self.holder, fcntl.LOCK_EX)
        self.addCleanup(os.unlink, self.path)
        self.addCleanup(self.holder.close)

    def start(self, *seconds):
        example = Example(self.path, *seconds)
        self.addCleanup(example.close)
        return example

    def assert_gave_up(self, line, thread, seconds):
        m = GAVE_UP.search(line)
        self.assertTrue(m, f"not a give-up line: {line!r}")
        self.assertEqual(int(m[1]), thread, line)
        # Not before its own time: a signal meant for another thread would end
        # the wait early, and the example would say EINTR instead.
        self.assertGreaterEqual(float(m[2]), seconds, line)

    def test_each_thread_gives_up_on_its_own_time(self):
        example = self.start(1, 0.5, 0, 2)
        lines = [example.line() for _ in range(4)]
        for thread, (line, seconds) in enumerate(zip(lines, [1, 0.5, 0, 2]), 1):
            self.assert_gave_up(line, thread, seconds)
        status, out, err = example.finish()
        self.assertEqual((status, out, err), (1, "", ""))

    def test_gets_the_lock_when_the_holder_lets_go(self):
        example = self.start(60, 60)
        until(lambda: waiting_lock_requests.count(example.proc.pid) == 2,
              "two threads wait in the kernel")
        self.holder.close()
        for thread in (1, 2):
            m = LOCKED.search(example.line())
            self.assertTrue(m)
            self.assertEqual(int(m[1]), thread)
            self.assertLess(float(m[2]), 60)
        self.assertEqual(example.finish(), (0, "", ""))

    def test_a_thread_that_gave_up_leaves_the_other_waiting(self):
        example = self.start(0.5, 60)
        self.assert_gave_up(example.line(), 1, 0.5)
        until(lambda: waiting_lock_requests.count(example.proc.pid) == 1,
              "the other thread still waits")
        self.holder.close()
        m = LOCKED.search(example.line())
        self.assertTrue(m)
        self.assertEqual(int(m[1]), 2)
        self.assertEqual(example.finish(), (1, "", ""))


if __name__ == "__main__":
    if not EXAMPLE:
        sys.exit("bounded_wait_threads_test.py: OPENLOCK_EXAMPLE must name the example program")
    unittest.main()
