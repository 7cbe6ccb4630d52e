#!/usr/bin/env python3
"""Tests of the openlock command: exit statuses, conflicts with locks taken
through the library and by python's fcntl.lockf, waiting, signals and -F.

Environment: OPENLOCK_TOOL (the program), OPENLOCK_LIBRARY (libopenlock.so;
empty in sanitized builds, whose library cannot be loaded into python: the
command itself then stands in for the library's non-blocking call).
"""
import ctypes
import errno
import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = os.environ["OPENLOCK_TOOL"]
LIBRARY = None
if os.environ.get("OPENLOCK_LIBRARY"):
    LIBRARY = ctypes.CDLL(os.environ["OPENLOCK_LIBRARY"], use_errno=True)
    LIBRARY.openlock.argtypes = [ctypes.c_char_p, ctypes.c_int]
DEADLINE = 30  # seconds before a test gives up on something that should happen


def tool(*args, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", DEADLINE)
    return subprocess.run([TOOL, *args], **kwargs)


def library_try(path, flags):
    """openlock(path, flags | O_NONBLOCK) in this process: 0, or the errno."""
    if LIBRARY is None:
        shared = ["-s"] if flags & os.O_ACCMODE == os.O_RDONLY else []
        status = tool("-n", "-E", "99", *shared, path, "true").returncode
        return {0: 0, 99: errno.EAGAIN}.get(status, -status)
    fd = LIBRARY.openlock(os.fsencode(path), flags | os.O_NONBLOCK)
    if fd < 0:
        return ctypes.get_errno()
    os.close(fd)
    return 0


def wait_until_blocked(pid):
    """True once a lock request of pid waits in the kernel ('->' in /proc/locks)."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        with open("/proc/locks") as f:
            for line in f:
                words = line.split()
                if len(words) > 5 and words[1] == "->" and words[5] == str(pid):
                    return True
        time.sleep(0.001)
    return False


def kill_children(parent):
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == parent:
                os.kill(int(entry), signal.SIGKILL)
        except (OSError, ValueError, IndexError):
            pass


class Holder:
    """Another process holding a lockf(3) lock on path until stopped."""

    def __init__(self, path, shared=False):
        code = ("import fcntl, os, sys\n"
                f"fd = os.open({path!r}, {'os.O_RDONLY' if shared else 'os.O_RDWR'} | os.O_CREAT)\n"
                f"fcntl.lockf(fd, {'fcntl.LOCK_SH' if shared else 'fcntl.LOCK_EX'})\n"
                "print(os.getpid(), flush=True)\n"
                "sys.stdin.read()\n")
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.pid = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(DEADLINE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.stop()


class ScratchTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="openlock-tool-")
        self.path = os.path.join(self.dir.name, "lock")

    def start(self, args, **kwargs):
        """Popen that a failing test does not leave running."""
        proc = subprocess.Popen(args, text=True, **kwargs)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        self.addCleanup(stop)
        return proc

    def tearDown(self):
        self.dir.cleanup()


class ExitStatus(ScratchTest):
    def test_command_status_and_signals(self):
        self.assertEqual(tool(self.path, "sh", "-c", "exit 7").returncode, 7)
        self.assertEqual(tool(self.path, "-c", "exit 5").returncode, 5)
        self.assertEqual(tool(self.path, "sh", "-c", "kill -KILL $$").returncode,
                         128 + signal.SIGKILL)
        self.assertEqual(tool("-F", self.path, "true").returncode, 0)

    def test_commands_that_cannot_run(self):
        not_executable = os.path.join(self.dir.name, "script")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\n")
        cases = [([not_executable], 126), (["/nonexistent/command"], 127),
                 (["no-such-command-anywhere"], 127), (["-F", "no-such-command"], 127)]
        for args, status in cases:
            with self.subTest(args=args):
                if args[0] == "-F":
                    run = tool("-F", self.path, *args[1:])
                else:
                    run = tool(self.path, *args)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn("openlock: ", run.stderr)

    def test_usage_errors(self):
        cases = [[], [self.path], ["--bogus", self.path, "true"], ["-w"],
                 ["-w", "soon", self.path, "true"], ["-w", "-1", self.path, "true"],
                 ["-E", "256", self.path, "true"], [self.path, "-c"],
                 [self.path, "-c", "true", "extra"], ["-c", "true", self.path, "true"],
                 ["--query", self.path, "true"]]
        for args in cases:
            with self.subTest(args=args):
                run = tool(*args)
                self.assertEqual(run.returncode, 64, run.stderr)
                self.assertIn("--help", run.stderr)

    def test_help_and_version(self):
        run = tool("--help")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertIn("Usage:", run.stdout)
        self.assertRegex(tool("-V").stdout, r"^openlock \d+\.\d+\.\d+\n$")

    def test_file_that_cannot_be_opened_is_not_a_conflict(self):
        for args in (["/nonexistent/dir/lock", "true"], [self.dir.name, "true"],
                     ["-n", "-E", "9", "/nonexistent/dir/lock", "true"]):
            with self.subTest(args=args):
                run = tool(*args)
                self.assertEqual(run.returncode, 66, run.stderr)
                self.assertNotIn("locked", run.stderr)

    def test_shared_lock_on_a_directory(self):
        self.assertEqual(tool("-s", "-n", self.dir.name, "true").returncode, 0)

    def test_creates_file_with_umask(self):
        run = tool(self.path, "true", preexec_fn=lambda: os.umask(0o027))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o640)


class Conflicts(ScratchTest):
    def test_nonblock_names_the_holder(self):
        for shared, kind in ((False, "exclusive"), (True, "shared")):
            with self.subTest(kind=kind), Holder(self.path, shared=shared) as holder:
                for args, status in ((["-n"], 1), (["--nb", "-E", "42"], 42), (["-w", "0"], 1)):
                    run = tool(*args, self.path, "true")
                    self.assertEqual(run.returncode, status, run.stderr)
                    self.assertEqual(run.stderr,
                                     f"openlock: {self.path}: locked by process {holder.pid} ({kind})\n")

    def test_shared_with_shared_coexist_and_shared_with_exclusive_conflict(self):
        with Holder(self.path, shared=True):
            self.assertEqual(tool("-s", "-n", self.path, "true").returncode, 0)
            self.assertEqual(tool("-x", "-n", self.path, "true").returncode, 1)
        with Holder(self.path, shared=False):
            self.assertEqual(tool("-s", "-n", self.path, "true").returncode, 1)

    def test_timeout_gives_up_neither_early_nor_far_late(self):
        with Holder(self.path) as holder:
            start = time.monotonic()
            run = tool("-w", "0.4", self.path, "true")
            elapsed = time.monotonic() - start
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(f"locked by process {holder.pid} (exclusive)", run.stderr)
        self.assertGreaterEqual(elapsed, 0.4)
        self.assertLess(elapsed, 0.4 + 10)  # generous: only a wait gone astray fails this

    def test_waits_in_the_kernel_then_runs(self):
        marker = os.path.join(self.dir.name, "ran")
        with Holder(self.path) as holder:
            waiter = self.start([TOOL, "-v", "-w", "60", self.path, "touch", marker],
                                stderr=subprocess.PIPE)
            self.assertTrue(wait_until_blocked(waiter.pid), "no waiting lock request")
            self.assertIsNone(waiter.poll())
            self.assertFalse(os.path.exists(marker))
            holder.stop()
            _, err = waiter.communicate(timeout=DEADLINE)
        self.assertEqual(waiter.returncode, 0, err)
        self.assertTrue(os.path.exists(marker))
        self.assertIn(f"locked by process {holder.pid} (exclusive); waiting", err)
        self.assertRegex(err, r"got the lock after \d+\.\d+ s")

    def test_conflicts_with_the_library_and_with_lockf(self):
        proc = self.start([TOOL, self.path, "-c", "echo ready; read line"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(proc.stdout.readline(), "ready\n")
        self.assertIn(library_try(self.path, os.O_RDONLY), (errno.EAGAIN, errno.EACCES))
        fd = os.open(self.path, os.O_RDWR)
        try:
            with self.assertRaises(OSError):
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)
        proc.communicate("go\n", timeout=DEADLINE)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(library_try(self.path, os.O_RDWR), 0)


COMMAND_ON_TERM = ("import os, signal, sys\n"
                   "def stop(sig, frame):\n"
                   "    print('got', signal.Signals(sig).name, flush=True)\n"
                   "    sys.exit(3)\n"
                   "signal.signal(signal.SIGTERM, stop)\n"
                   "fds = []\n"
                   "for n in os.listdir('/proc/self/fd'):\n"
                   "    try:\n"
                   "        fds.append(os.readlink(f'/proc/self/fd/{n}'))\n"
                   "    except OSError:  # the listing's own descriptor, gone by now\n"
                   "        pass\n"
                   "print('ready', os.getpid(), sys.argv[1] in fds, flush=True)\n"
                   "signal.pause()\n")


class Processes(ScratchTest):
    def test_sigterm_reaches_the_command_and_the_lock_ends(self):
        proc = self.start([TOOL, self.path, sys.executable, "-c", COMMAND_ON_TERM,
                           os.path.realpath(self.path)], stdout=subprocess.PIPE)
        # Kill the command too, should the test fail while it runs.
        self.addCleanup(kill_children, proc.pid)
        word, pid, inherited = proc.stdout.readline().split()
        self.assertEqual(word, "ready")
        self.assertNotEqual(int(pid), proc.pid, "the command should run in a child")
        self.assertEqual(inherited, "False", "the lock's descriptor leaked into the command")
        query = tool("--query", self.path)
        self.assertEqual(query.stdout, f"{self.path}: locked by process {proc.pid} (exclusive)\n")
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=DEADLINE)
        self.assertEqual(out, "got SIGTERM\n")
        self.assertEqual(proc.returncode, 3)
        self.assertEqual(library_try(self.path, os.O_RDWR), 0, "the lock outlived the command")

    def test_no_fork_keeps_the_lock_across_exec(self):
        proc = self.start([TOOL, "-F", self.path, sys.executable, "-c",
                           "import os, sys; print(os.getpid(), flush=True); sys.stdin.read()"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(int(proc.stdout.readline()), proc.pid, "-F must not fork")
        self.assertEqual(library_try(self.path, os.O_RDONLY), errno.EAGAIN)
        query = tool("--query", self.path)
        self.assertEqual(query.returncode, 1)
        self.assertIn(f"locked by process {proc.pid} (exclusive)", query.stdout)
        proc.communicate("", timeout=DEADLINE)
        self.assertEqual(library_try(self.path, os.O_RDONLY), 0)


class Query(ScratchTest):
    def test_free_held_and_missing(self):
        open(self.path, "w").close()
        self.assertEqual((tool("--query", self.path).returncode,
                          tool("--query", self.path).stdout), (0, f"{self.path}: not locked\n"))
        with Holder(self.path, shared=True) as holder:
            run = tool("-q", "-E", "5", self.path)
            self.assertEqual(run.returncode, 5)
            self.assertEqual(run.stdout, f"{self.path}: locked by process {holder.pid} (shared)\n")
        missing = os.path.join(self.dir.name, "missing")
        self.assertEqual(tool("--query", missing).returncode, 66)
        self.assertFalse(os.path.exists(missing), "--query must not create FILE")


if __name__ == "__main__":
    unittest.main()
