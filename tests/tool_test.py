#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of the openlock command: exit statuses, conflicts with locks taken
through the library and by python's fcntl.lockf, waiting, signals and -F.

Environment: OPENLOCK_TOOL (the program), OPENLOCK_LIBRARY (libopenlock.so;
empty in sanitized and cross builds, whose library cannot be loaded into
python: the command itself then stands in for the library's non-blocking
call), OPENLOCK_TOOL_EMULATOR (what runs the command in a cross build).

tool_test.py --list-suites prints the test classes, one a line, and needs no
environment: CMake adds a test for each.  A run in which every test was
skipped exits with SKIPPED_STATUS, so that ctest says skipped, not passed.
"""
import contextlib
import ctypes
import errno
import fcntl
import grp
import json
import os
import pty
import pwd
import resource
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from support import waiting_lock_requests

TOOL = os.environ.get("OPENLOCK_TOOL")  # checked in __main__, after --list-suites
# The command as a process runs it: under an emulator in a cross build.
TOOL_CMD = [*os.environ.get("OPENLOCK_TOOL_EMULATOR", "").split(), TOOL]
LIBRARY = None
if os.environ.get("OPENLOCK_LIBRARY"):
    LIBRARY = ctypes.CDLL(os.environ["OPENLOCK_LIBRARY"], use_errno=True)
    LIBRARY.openlock.argtypes = [ctypes.c_char_p, ctypes.c_int]
# The host's numbers of the calls that glibc has no wrapper for (python runs
# on the host even where an emulator runs the command).
SYS_TGKILL, SYS_RT_SIGQUEUEINFO = {"x86_64": (234, 129), "aarch64": (131, 138)}.get(
    os.uname().machine, (None, None))
SI_TIMER = -2  # siginfo's si_code for a POSIX timer's expiry
DEADLINE = 30  # seconds before a test gives up on something that should happen
SKIPPED_STATUS = 77  # automake's; tests/CMakeLists.txt gives it to ctest as SKIP_RETURN_CODE
# The programs the tests start beside the command, or as its COMMAND.
HELPERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers")


def helper(name):
    """The argv that runs helpers/NAME.py."""
    return [sys.executable, os.path.join(HELPERS, f"{name}.py")]


def tool(*args, cmd_prefix=(), **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", DEADLINE)
    return subprocess.run([*cmd_prefix, *TOOL_CMD, *args], **kwargs)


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


def opening_a_fifo(pid):
    """Whether pid sleeps in open(2) of a FIFO, waiting for its other end:
    its wchan where the kernel names functions, else any system call of its
    own that it sleeps in."""
    wchan = waiting_lock_requests.read_wchan(f"/proc/{pid}")
    if wchan not in ("", "0") and not wchan.isdigit():
        return wchan == "fifo_open"
    try:
        with open(f"/proc/{pid}/syscall") as f:
            first = f.read().split(maxsplit=1)[:1]
    except OSError:
        return False
    return bool(first) and first[0].isdigit()


def wait_until_blocked(pid, deadline=DEADLINE):
    """True once a thread of pid, or of a process it started (the command
    forks), waits in the kernel for a lock."""
    return waiting_lock_requests.wait_until(lambda: waiting_lock_requests.count(pid) > 0, deadline)


def as_nobody():
    """preexec_fn: run the command as an ordinary user, when the tests run as
    root; run as one, the tests' own user is that user."""
    if os.geteuid() == 0:
        user = pwd.getpwnam("nobody")
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)


def leader_has_exited(pid, deadline=DEADLINE):
    """True once pid's main thread has exited while another thread runs on
    (the leader shows as a zombie in /proc/PID/stat)."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return True
        time.sleep(0.001)
    return False


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def descriptors_at_most(limit):
    """A preexec_fn: the process may have LIMIT descriptors open."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


def command_of(pid):
    """The command name that /proc gives for pid, which --query names."""
    with open(f"/proc/{pid}/comm") as f:
        return f.read().rstrip("\n")


def holder_line(path, pid, kind="exclusive", job=None):
    """--query's line for pid's lockf lock; JOB: what pid, an openlock, runs."""
    running = f" running {job}" if job else ""
    return (f"{path}: POSIX record lock, {kind}, process {pid} ({command_of(pid)}{running}): "
            "conflicts\n")


class Terminal:
    """A program run on a pseudo-terminal of its own, as from an interactive
    shell: ^C typed there reaches its foreground process group."""

    def __init__(self, args):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                os.execvp(args[0], args)
            finally:
                os._exit(127)
        self.seen = ""

    def expect(self, text):
        end = time.monotonic() + DEADLINE
        while text not in self.seen:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError(f"never saw {text!r} on the terminal: {self.seen!r}")
            try:
                chunk = os.read(self.master, 1024)
            except OSError:  # EIO: the program has gone
                chunk = b""
            if not chunk:
                raise AssertionError(f"the terminal closed before {text!r}: {self.seen!r}")
            self.seen += chunk.decode(errors="replace").replace("\r\n", "\n")

    def interrupt(self):
        os.write(self.master, b"\x03")

    def finish(self):
        """The program's wait status, once it has ended; all it wrote is in seen."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(self.master, 1024)
                except OSError:
                    chunk = b""
                self.seen += chunk.decode(errors="replace").replace("\r\n", "\n")
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                # What it wrote last may still wait on the terminal, in as
                # many pieces as it was written in.
                while select.select([self.master], [], [], 0)[0]:
                    try:
                        chunk = os.read(self.master, 1024)
                    except OSError:  # EIO: nothing more, and nobody to write it
                        break
                    if not chunk:
                        break
                    self.seen += chunk.decode(errors="replace").replace("\r\n", "\n")
                os.close(self.master)
                return status
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.master)
        raise AssertionError(f"the program did not end: {self.seen!r}")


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

    def __init__(self, path, shared=False, ofd=False):
        self.proc = subprocess.Popen([*helper("lockf_holder"), path, *(["shared"] * shared),
                                      *(["ofd"] * ofd)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.pid = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(DEADLINE)
        self.proc.stdout.close()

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

    def mount_fuse(self, *args):
        """helpers/fuse_lock_server.py, mounted until the test ends: its mount point, and the
        server, whose output follows its "ready"."""
        mountpoint = tempfile.mkdtemp(prefix="openlock-fuse-")
        self.addCleanup(os.rmdir, mountpoint)
        server = self.start([*helper("fuse_lock_server"), mountpoint, *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if server.stdout.readline() != "ready\n":
            self.skipTest(f"no FUSE mount here: {server.communicate()[1]}")
        libc = ctypes.CDLL(None, use_errno=True)
        self.addCleanup(libc.umount2, os.fsencode(mountpoint), 2)  # MNT_DETACH
        return mountpoint, server


class ExitStatus(ScratchTest):
    def test_command_status_and_signals(self):
        self.assertEqual(tool(self.path, "sh", "-c", "exit 7").returncode, 7)
        self.assertEqual(tool(self.path, "-c", "exit 5").returncode, 5)
        self.assertEqual(tool("-c", "exit 6", self.path).returncode, 6)  # -c before FILE
        # Killed by a signal: openlock ends by the same one (a shell's $? is 128+N).
        for sig in (signal.SIGKILL, signal.SIGTERM):
            self.assertEqual(tool(self.path, "sh", "-c", f"kill -{sig.name[3:]} $$").returncode,
                             -sig)
        self.assertEqual(tool("-F", self.path, "true").returncode, 0)

    def test_interrupt_stops_a_shell_loop(self):
        script = (f"for i in 1 2 3; do {shlex.join(TOOL_CMD)} {self.path} sh -c 'echo running $0;"
                  " exec sleep 60' $i; echo after $i; done; echo finished")
        term = Terminal(["bash", "-c", script])
        term.expect("running 1")
        term.interrupt()
        status = term.finish()
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT,
                        f"the loop went on after ^C: {term.seen!r}")
        self.assertNotIn("after 1", term.seen)

    def test_interrupt_reaches_a_command_in_its_own_process_group(self):
        command = ("import os, signal, sys\n"
                   "os.setpgid(0, 0)\n"
                   "signal.signal(signal.SIGINT, lambda *a: (print('got INT', flush=True),"
                   " sys.exit(3)))\n"
                   "print('ready', flush=True)\n"
                   "while True: signal.pause()\n")
        term = Terminal([*TOOL_CMD, self.path, sys.executable, "-c", command])
        term.expect("ready")
        term.interrupt()
        term.expect("got INT")
        status = term.finish()
        self.assertTrue(os.WIFEXITED(status), term.seen)
        self.assertEqual(os.WEXITSTATUS(status), 3)

    def test_closed_standard_stream_never_receives_the_lock(self):
        cases = [(0, ["-F", self.path, "cat"], 0),
                 (1, ["-F", self.path, "echo", "hi"], 0),
                 (2, [self.path, "no-such-command-anywhere"], 127)]
        for fd, args, status in cases:
            with self.subTest(closed=fd):
                with open(self.path, "w") as f:
                    f.write("DATA\n")
                run = subprocess.run([*TOOL_CMD, *args], preexec_fn=lambda fd=fd: os.close(fd),
                                     capture_output=True, timeout=DEADLINE)
                self.assertEqual(run.returncode, status, run.stderr)
                with open(self.path) as f:
                    self.assertEqual(f.read(), "DATA\n")

    def test_output_that_cannot_be_written_fails(self):
        open(self.path, "w").close()
        for args in (["--query", self.path], ["--help"], ["-V"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                run = subprocess.run([*TOOL_CMD, *args], stdout=full, stderr=subprocess.PIPE,
                                     text=True, timeout=DEADLINE)
                self.assertEqual(run.returncode, 71, run.stderr)
                self.assertIn("write error", run.stderr)

    def test_commands_that_cannot_run(self):
        not_executable = os.path.join(self.dir.name, "script")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\n")
        loop = os.path.join(self.dir.name, "loop")
        os.symlink(loop, loop)
        busy = os.path.join(self.dir.name, "busy")
        shutil.copy("/bin/true", busy)
        busy_writer = open(busy, "ab")  # a text file open for writing cannot be run
        self.addCleanup(busy_writer.close)
        cases = [([not_executable], 126), ([loop], 126), ([busy], 126),
                 ([os.path.join(not_executable, "command")], 126),  # a path through a file
                 (["/nonexistent/command"], 127), (["no-such-command-anywhere"], 127),
                 (["-F", "no-such-command"], 127), (["-F", loop], 126)]
        for args, status in cases:
            with self.subTest(args=args):
                if args[0] == "-F":
                    run = tool("-F", self.path, *args[1:])
                else:
                    run = tool(self.path, *args)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn("openlock: ", run.stderr)

    def test_option_mistaken_for_the_command(self):
        run = tool(self.path, "-n", "-c", "true")
        self.assertEqual(run.returncode, 127)
        self.assertEqual(run.stderr, "openlock: cannot run -n: No such file or directory "
                                     "(options go before FILE)\n")

    def test_flock_options_without_meaning_here(self):
        self.assertEqual(tool("-o", self.path, "true").returncode, 0)
        self.assertEqual(tool("--close", self.path, "true").returncode, 0)
        for args, reason in ((["-u", self.path, "true"], "nothing to unlock"),
                             (["--unlock", self.path, "true"], "nothing to unlock"),
                             (["9"], "no descriptor mode"), (["-n", "9"], "no descriptor mode"),
                             # and the rewrite to use instead
                             (["-n", "9"], "use openlock FILE sh -c '...'"),
                             # a name that starts with digits is a FILE
                             (["9.lock"], "missing COMMAND after FILE"),
                             (["-n", "12a"], "missing COMMAND after FILE")):
            with self.subTest(args=args):
                run = tool(*args)
                self.assertEqual(run.returncode, 64, run.stderr)
                self.assertIn(reason, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 2, run.stderr)  # reason, --help

    def test_timeouts_at_both_ends(self):
        for value in ("1e-400", "0.0000001"):  # below what the timer counts: its shortest wait
            with self.subTest(timeout=value), Holder(self.path):
                self.assertEqual(tool("-w", value, self.path, "true").returncode, 1)
        for value in ("1e400", "1e9", "1e300"):  # as long as the timer can count
            with self.subTest(timeout=value):
                self.assertEqual(tool("-w", value, self.path, "true").returncode, 0)

    def test_usage_errors(self):
        cases = [[], [self.path], ["--bogus", self.path, "true"], ["-w"],
                 ["-w", "soon", self.path, "true"], ["-w", "-1", self.path, "true"],
                 ["-w", "inf", self.path, "true"], ["-w", "nan", self.path, "true"],
                 ["-w", "-1e-400", self.path, "true"],
                 ["-E", "256", self.path, "true"], [self.path, "-c"],
                 [self.path, "-c", "true", "extra"], ["-c", "true", self.path, "true"],
                 ["--query", self.path, "true"]]
        for args in cases:
            with self.subTest(args=args):
                run = tool(*args)
                self.assertEqual(run.returncode, 64, run.stderr)
                self.assertIn("--help", run.stderr)

    def test_option_values_with_suffixes(self):
        # SECONDS is a plain decimal number and N a decimal integer: a unit or
        # any other trailing text is a usage error, never read as the number
        # before it.  Accepted values are checked against a held lock, where
        # each gives its conflict status at once or after its short wait.
        refused = [("-w", "1.5s"), ("-w", "10x"), ("-w", "1,5"), ("-w", "5 "), ("-w", ""),
                   ("-w", "1.5.2"), ("-w", "2ms"), ("-E", "3abc"), ("-E", "3.0"), ("-E", "0x3"),
                   ("-E", ""), ("-E", "3 "), ("-E", "-1"), ("-E", "7e1")]
        for option, value in refused:
            with self.subTest(option=option, value=value):
                run = tool(option, value, self.path, "true")
                self.assertEqual(run.returncode, 64, run.stderr)
                self.assertIn(f"'{value}'", run.stderr)
        accepted = [("-w", "0.25", 1), ("-w", "1e-1", 1), ("-w", "2.", 1), ("-w", ".2", 1),
                    ("-E", "3", 3), ("-E", "255", 255), ("-E", "0", 0), ("-E", "007", 7)]
        with Holder(self.path):
            for option, value, status in accepted:
                with self.subTest(option=option, value=value):
                    extra = ["-n"] if option == "-E" else []
                    run = tool(*extra, option, value, self.path, "true")
                    self.assertEqual(run.returncode, status, run.stderr)

    def test_minus_zero_seconds_is_zero(self):
        # Not negative: -w -0 gives up at once, as -w 0 and -n do.
        for value in ("-0", "-0.0"):
            with self.subTest(timeout=value):
                self.assertEqual(tool("-w", value, self.path, "true").returncode, 0)
                with Holder(self.path):
                    run = tool("-w", value, self.path, "true")
                self.assertEqual((run.returncode, run.stderr), (1, ""))

    def test_file_whose_opening_would_wait_is_refused_at_once(self):
        # Opening a FIFO waits for its other end, whatever -n or -w say, and
        # a device's may wait for the device.
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        socket_path = os.path.join(self.dir.name, "socket")
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(socket_path)
        # A symbolic link to one is refused as the file it names is.
        fifo_link, device_link = (os.path.join(self.dir.name, name) for name in ("f", "d"))
        os.symlink(fifo, fifo_link)
        os.symlink("/dev/null", device_link)
        # Refused for the kind of file, before any open: a socket's open would
        # fail with an errno of its own, a FIFO's would not come back.
        cases = [(fifo, "a FIFO, whose opening waits for its other end"),
                 (fifo_link, "a FIFO, whose opening waits for its other end"),
                 (socket_path, "a socket, which cannot be opened"),
                 ("/dev/null", "a character device, whose opening may wait for the device"),
                 (device_link, "a character device, whose opening may wait for the device")]
        for path, why in cases:
            for args in (["-n"], ["-w", "0.2"], ["-s", "-n"], []):
                with self.subTest(path=path, args=args):
                    run = tool(*args, path, "true")
                    self.assertEqual((run.returncode, run.stderr), (66, (
                        f"openlock: {path}: {why}; lock a regular file beside it\n")))

    def test_names_with_controls_are_quoted_on_a_terminal(self):
        # To a terminal, a name that would change the terminal or fake a line
        # of its own (a control, a C1 control in UTF-8, a byte that is no
        # UTF-8) is quoted as $'...'; to a pipe it is written as it is.
        directory = self.dir.name
        name = os.fsencode(directory) + b"/a\x1b[2Jb\nfake: not locked\xc2\x9bc'd\\e\xff"
        quoted = f"$'{directory}/a\\x1b[2Jb\\nfake: not locked\\xc2\\x9bc\\'d\\\\e\\xff"
        with Holder(os.fsdecode(name)) as holder:
            cases = [([name + b"/lock", "true"],
                      f"openlock: {quoted}/lock': Not a directory\n", 66),
                     (["-v", "-n", name, "true"],
                      f"openlock: {quoted}': locked by process {holder.pid} (exclusive)\n", 1)]
            for args, expected, status in cases:
                with self.subTest(args=args):
                    term = Terminal([*TOOL_CMD, *args])
                    code = term.finish()
                    self.assertEqual((term.seen, os.waitstatus_to_exitcode(code)),
                                     (expected, status))
                    run = subprocess.run([*TOOL_CMD, *args], capture_output=True,
                                         timeout=DEADLINE)
                    self.assertEqual(run.returncode, status)
                    self.assertIn(name, run.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "switching fs.protected_* on needs root")
    def test_protected_files_say_what_refused_them(self):
        # fs.protected_symlinks refuses an open that the permission bits
        # allow, and -s cannot help: the message says so.  fs.protected_regular
        # refuses only an open with O_CREAT, which an existing FILE never gets.
        knobs = ("/proc/sys/fs/protected_regular", "/proc/sys/fs/protected_symlinks")
        # The knobs are the machine's: another run of this suite (another
        # build's, beside this one) would restore them mid-test.  A lock
        # taken by every run keeps them apart; the knobs are restored before
        # it is let go (cleanups run last first).
        guard = os.open("/tmp/openlock-tests-fs-protected.lock",
                        os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, guard)
        fcntl.lockf(guard, fcntl.LOCK_EX)
        for knob in knobs:
            with open(knob) as f:
                value = f.read()
            try:
                with open(knob, "w") as f:
                    f.write("1")
            except OSError as e:
                self.skipTest(f"{knob} cannot be written: {e}")
            self.addCleanup(write_file, knob, value)
        sticky = os.path.join(self.dir.name, "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        nobody = pwd.getpwnam("nobody")
        theirs = os.path.join(sticky, "theirs")
        with open(theirs, "w"):
            pass
        os.chmod(theirs, 0o666)
        os.chown(theirs, nobody.pw_uid, nobody.pw_gid)
        link = os.path.join(sticky, "link")
        os.symlink(self.path, link)
        os.lchown(link, nobody.pw_uid, nobody.pw_gid)
        for args in ([], ["-s"]):
            with self.subTest(args=args):
                run = tool(*args, link, "true")
                self.assertEqual(run.returncode, 66, run.stderr)
                self.assertIn("fs.protected_symlinks forbids", run.stderr)
                self.assertNotIn("use -s", run.stderr)
                run = tool(*args, theirs, "true")
                self.assertEqual((run.returncode, run.stderr), (0, ""))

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

    def test_exclusive_lock_without_write_access_says_why_and_never_to_share(self):
        # A job's first run, root's under umask 022, made its lock file
        # writable by its owner alone; an ordinary user's run is refused.
        # The message names FILE's owner, group and mode, and how every user
        # of the job comes to write the one file: never -s, under which two
        # runs of a job that must run alone would run at once.
        open(self.path, "w").close()
        # Not writable by the user the command runs as: nobody, when the tests
        # run as root; else this user, whom the owner's bits bind.
        os.chmod(self.path, 0o644 if os.geteuid() == 0 else 0o444)
        os.chmod(self.dir.name, 0o755)
        st = os.stat(self.path)
        is_file = (f"FILE is {pwd.getpwuid(st.st_uid).pw_name}:{grp.getgrgid(st.st_gid).gr_name}, "
                   f"mode {st.st_mode & 0o7777:04o}")
        for args, user, said in (
                ([self.path], as_nobody,
                 ["Permission denied: an exclusive lock needs FILE open for writing", is_file,
                  "chgrp GROUP FILE && chmod g+w FILE"]),
                ([self.dir.name], None,
                 ["Is a directory: an exclusive lock needs FILE open for writing, which a "
                  "directory cannot be; lock a regular file"])):
            with self.subTest(file=args[0]):
                run = tool(*args, "true", preexec_fn=user)
                self.assertEqual(run.returncode, 66, run.stderr)
                for words in said:
                    self.assertIn(words, run.stderr)
                self.assertNotRegex(run.stderr, r"(^|[\s(])(-s|--shared)\b")
        if os.geteuid() != 0:
            return
        # The hint followed: nobody's group may write FILE, and nobody's run
        # takes the exclusive lock, which keeps out another holder's.
        os.chown(self.path, 0, pwd.getpwnam("nobody").pw_gid)
        os.chmod(self.path, 0o664)
        self.assertEqual(tool("-n", self.path, "true", preexec_fn=as_nobody).returncode, 0)
        with open(self.path, "rb") as held:
            fcntl.lockf(held, fcntl.LOCK_SH)
            run = tool("-n", "-E", "9", self.path, "true", preexec_fn=as_nobody)
            self.assertEqual(run.returncode, 9, run.stderr)

    def test_shared_lock_without_read_access_names_owner_and_mode(self):
        open(self.path, "w").close()
        os.chmod(self.path, 0o600 if os.geteuid() == 0 else 0o200)
        os.chmod(self.dir.name, 0o755)
        st = os.stat(self.path)
        run = tool("-s", self.path, "true", preexec_fn=as_nobody)
        self.assertEqual(run.returncode, 66, run.stderr)
        self.assertIn("Permission denied: a shared lock needs FILE open for reading; FILE is "
                      f"{pwd.getpwuid(st.st_uid).pw_name}:{grp.getgrgid(st.st_gid).gr_name}, "
                      f"mode {st.st_mode & 0o7777:04o}", run.stderr)
        self.assertIn("chgrp GROUP FILE && chmod g+r FILE", run.stderr)

    def test_file_an_ordinary_user_cannot_open_is_not_a_conflict(self):
        # Out of reach of the user the command runs as, as above.
        os.chmod(self.dir.name, 0o700 if os.geteuid() == 0 else 0o000)
        for args in (["-n", self.path, "true"], ["-s", "-n", self.path, "true"]):
            with self.subTest(args=args):
                run = tool(*args, preexec_fn=as_nobody)
                self.assertEqual(run.returncode, 66, run.stderr)
                self.assertIn("Permission denied", run.stderr)

    def test_creates_file_with_umask(self):
        # Masks that keep every bit, or take away each of the group's and
        # others' bits, or the owner's own: the mode is 0666 less the mask,
        # whoever runs it, and the lock is had even where the mode would
        # keep its own maker from opening FILE again, as with flock(1).
        for mask in (0o000, 0o002, 0o004, 0o020, 0o027, 0o040, 0o077, 0o222, 0o277, 0o444,
                     0o777):
            for args in ([], ["-s"], ["-n"], ["-sn"]):
                with self.subTest(umask=oct(mask), args=args):
                    run = tool(*args, self.path, "true", preexec_fn=lambda: os.umask(mask))
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o666 & ~mask)
                    os.unlink(self.path)


class Creation(ScratchTest):
    def test_no_create_leaves_a_missing_file_missing(self):
        for args in (["-N"], ["--no-create", "-s"], ["-N", "-n", "-E", "9"], ["-N", "-w", "5"]):
            with self.subTest(args=args):
                run = tool(*args, self.path, "true")
                self.assertEqual(run.returncode, 66, run.stderr)
                self.assertEqual(run.stderr, f"openlock: {self.path}: No such file or directory, "
                                             "and -N creates no FILE\n")
                self.assertFalse(os.path.lexists(self.path))
        link = os.path.join(self.dir.name, "dangling")
        os.symlink(self.path, link)
        self.assertEqual(tool("-N", link, "true").returncode, 66)
        self.assertFalse(os.path.lexists(self.path))
        open(self.path, "w").close()
        self.assertEqual(tool("-N", self.path, "true").returncode, 0)

    def test_dangling_link_makes_the_file_it_names(self):
        link = os.path.join(self.dir.name, "dangling")
        os.symlink(self.path, link)
        for args in ([], ["-s"]):
            with self.subTest(args=args):
                run = tool(*args, link, "true", preexec_fn=lambda: os.umask(0o022))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o644)
                os.unlink(self.path)

    @unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/fuse"),
                         "mounting a FUSE filesystem needs root and /dev/fuse")
    def test_lock_is_not_held_through_the_descriptor_that_created_file(self):
        # On GlusterFS a descriptor that comes from a create is page-cached,
        # and makes every other open of the file on its host so while it is
        # open (to the server, until the release that the kernel sends after
        # close, unawaited): the command's writes would not reach another
        # host's holder.  mknod makes FILE with no descriptor; a filesystem
        # without it gets a create closed at once.  A FUSE server tells.
        for server_args, made in (([], "made\n"), (["nomknod"], "")):
            mountpoint, server = self.mount_fuse(*server_args)
            for n, args in enumerate(([], ["-s"], ["-F"])):
                with self.subTest(server=server_args, args=args):
                    path = os.path.join(mountpoint, f"made{n}")
                    run = tool(*args, "-n", path, "true")
                    self.assertEqual(run.returncode, 0, run.stderr)
                    if made:
                        self.assertEqual(server.stdout.readline(), made)
                    self.assertEqual(server.stdout.readline(), "locked open 0\n")


class Check(ScratchTest):
    def check(self, path, status):
        run = tool("--check", path)
        self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        self.assertEqual(run.stderr, "")
        lines = run.stdout.splitlines()
        self.assertEqual(len(lines), 3, run.stdout)
        return lines

    def test_local_filesystems_are_safe(self):
        # The scratch directory's filesystem, and /dev/shm's, a tmpfs.
        places = [(self.dir.name, None)]
        if os.path.isdir("/dev/shm"):
            places.append(("/dev/shm", mount_type("/dev/shm")))
        for place, kind in places:
            with self.subTest(place=place), tempfile.NamedTemporaryFile(dir=place) as f:
                lines = self.check(f.name, 0)
                self.assertRegex(lines[0], rf"^{f.name}: filesystem: {kind or '[^ ]+'} \(local, "
                                           r"statfs magic 0x[0-9a-f]+\)$")
                self.assertEqual(lines[1:], [
                    f"{f.name}: locks: local: no other host reaches this filesystem",
                    f"{f.name}: safe: only this host's processes take the lock"])

    def test_missing_file_is_not_created(self):
        run = tool("--check", self.path)
        self.assertEqual((run.returncode, run.stdout), (66, ""))
        self.assertEqual(run.stderr, f"openlock: {self.path}: No such file or directory; "
                                     "--check creates nothing\n")
        self.assertFalse(os.path.lexists(self.path))

    def test_usage(self):
        open(self.path, "w").close()
        for args in ([self.path, "true"], ["-c", "true", self.path], ["--query", self.path]):
            with self.subTest(args=args):
                self.assertEqual(tool("--check", *args).returncode, 64)

    def test_fifos_sockets_and_devices_are_not_opened_nor_called_safe(self):
        fifo, sock = os.path.join(self.dir.name, "fifo"), os.path.join(self.dir.name, "sock")
        os.mkfifo(fifo)
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(sock)
        # A writer waits in its open until a reader opens the FIFO: had
        # --check opened it, the writer would go on and say so.
        writer = self.start([sys.executable, "-c",
                             f"open({fifo!r}, 'w'); print('opened', flush=True)"],
                            stdout=subprocess.PIPE)
        def writer_syscall():
            with open(f"/proc/{writer.pid}/syscall") as f:
                return f.read().split()

        # openat(dirfd, path, flags, mode): waiting in the open of 'w', whose
        # flags hold O_CREAT and O_TRUNC.
        creates = os.O_CREAT | os.O_TRUNC
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            waiting_in = writer_syscall()
            if len(waiting_in) > 3 and int(waiting_in[3], 16) & creates == creates:
                break
            time.sleep(0.001)
        else:
            self.fail("the FIFO's writer never waited in its open")
        for path, kind, why in (
                (fifo, "a FIFO, which is not opened",
                 "openlock does not lock a FIFO (66): opening one may wait for the other end"),
                (sock, "a socket, which cannot be opened", "openlock does not lock a socket (66)"),
                ("/dev/null", "a device, which is not opened",
                 "openlock does not lock a device (66): opening one acts on the device")):
            with self.subTest(kind=kind):
                lines = self.check(path, 1)
                self.assertEqual(lines[1:], [
                    f"{path}: locks: not looked at: FILE is {kind}",
                    f"{path}: unsafe: {why}; lock a regular file beside it"])
        self.assertIsNone(writer.poll(), "the FIFO's writer got through its open")
        self.assertEqual(writer_syscall(), waiting_in)
        with open(fifo) as reader:
            self.assertEqual(writer.stdout.readline(), "opened\n")
            self.assertEqual(writer.wait(DEADLINE), 0)

    @unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/fuse"),
                         "mounting a FUSE filesystem needs root and /dev/fuse")
    def test_unknown_fuse_filesystem_cannot_tell(self):
        mountpoint, _ = self.mount_fuse()
        path = os.path.join(mountpoint, "lock")
        self.assertEqual(self.check(path, 2), [
            f"{path}: filesystem: fuse.openlock-test (FUSE, statfs magic 0x65735546)",
            f"{path}: locks: cannot tell whether they are carried between hosts",
            f"{path}: cannot tell: a FUSE filesystem that openlock does not know"])


def mount_type(mountpoint):
    """The type of the filesystem mounted last at mountpoint."""
    kind = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == mountpoint:
                kind = fields[fields.index("-") + 1]
    return kind


class Conflicts(ScratchTest):
    def test_conflict_is_silent_and_verbose_names_the_holder(self):
        # An open file description lock, which F_GETLK gives no pid for, is
        # named as --query names it.
        for shared, kind, ofd in ((False, "exclusive", False), (True, "shared", False),
                                  (False, "exclusive", True), (True, "shared", True)):
            with self.subTest(kind=kind, ofd=ofd), Holder(self.path, shared, ofd) as holder:
                for args, status in ((["-n"], 1), (["--nb", "-E", "42"], 42), (["-w", "0"], 1)):
                    run = tool(*args, self.path, "true")
                    self.assertEqual((run.returncode, run.stderr), (status, ""))
                    run = tool("-v", *args, self.path, "true")
                    self.assertEqual(run.returncode, status, run.stderr)
                    self.assertEqual(run.stderr,
                                     f"openlock: {self.path}: locked by process {holder.pid} ({kind})\n")
                query = tool("--query", self.path)
                self.assertIn(f", {kind}, process {holder.pid} ({command_of(holder.pid)}): ",
                              query.stdout)

    def test_shared_with_shared_coexist_and_shared_with_exclusive_conflict(self):
        with Holder(self.path, shared=True):
            self.assertEqual(tool("-s", "-n", self.path, "true").returncode, 0)
            self.assertEqual(tool("-x", "-n", self.path, "true").returncode, 1)
        with Holder(self.path, shared=False):
            self.assertEqual(tool("-s", "-n", self.path, "true").returncode, 1)

    def test_timeout_gives_up_neither_early_nor_far_late(self):
        # A microsecond's timer ends the wait before the first request comes
        # back refused: the holder is named all the same.
        for timeout in ("0.4", "0.000001"):
            with self.subTest(timeout=timeout), Holder(self.path) as holder:
                start = time.monotonic()
                run = tool("-v", "-w", timeout, self.path, "true")
                elapsed = time.monotonic() - start
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stderr.count(f"locked by process {holder.pid} (exclusive)"),
                                 1, run.stderr)
                self.assertRegex(run.stderr, r"gave up after \d+\.\d+ s\n$")
                self.assertGreaterEqual(elapsed, float(timeout))
                # Generous: only a wait gone astray fails this.
                self.assertLess(elapsed, float(timeout) + 10)

    def test_waits_in_the_kernel_then_runs(self):
        marker = os.path.join(self.dir.name, "ran")
        with Holder(self.path) as holder:
            waiter = self.start([*TOOL_CMD, "-v", "-w", "60", self.path, "touch", marker],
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

    def test_stray_alarms_do_not_end_a_timed_wait(self):
        # Only the -w timer's own SIGALRM gives up; one that another process
        # sends interrupts the wait, which then goes on: by kill(2),
        # sigqueue(3), tgkill(2), or rt_sigqueueinfo(2) claiming to come from
        # a timer (SI_TIMER) with the first timer id of a process and a value
        # that is not the timer's.
        libc = ctypes.CDLL(None, use_errno=True)
        libc.syscall.restype = ctypes.c_long

        def queued(pid):
            if libc.sigqueue(pid, signal.SIGALRM, ctypes.c_void_p(7)) != 0:
                raise OSError(ctypes.get_errno(), "sigqueue")

        def to_the_thread(pid):
            if libc.syscall(ctypes.c_long(SYS_TGKILL), pid, pid, signal.SIGALRM) != 0:
                raise OSError(ctypes.get_errno(), "tgkill")

        def as_a_timer(pid):
            # siginfo_t: signo, errno, code, then the timer's id, overrun, value.
            info = struct.pack("iiiiiiP", signal.SIGALRM, 0, SI_TIMER, 0, 0, 0, 7).ljust(128, b"\0")
            if libc.syscall(ctypes.c_long(SYS_RT_SIGQUEUEINFO), pid, signal.SIGALRM, info) != 0:
                raise OSError(ctypes.get_errno(), "rt_sigqueueinfo")

        senders = [("kill", lambda pid: os.kill(pid, signal.SIGALRM)), ("sigqueue", queued)]
        if SYS_TGKILL is not None:
            senders += [("tgkill", to_the_thread), ("rt_sigqueueinfo", as_a_timer)]
        marker = os.path.join(self.dir.name, "ran")
        alarm_bit = 1 << (signal.SIGALRM - 1)

        def alarm_pending(pid):
            with open(f"/proc/{pid}/status") as f:
                return any(int(line.split()[1], 16) & alarm_bit for line in f
                           if line.startswith(("SigPnd:", "ShdPnd:")))

        def blocked_or_gone(proc):
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end and proc.poll() is None:
                if wait_until_blocked(proc.pid, 0.01):
                    return True
            return False

        with Holder(self.path) as holder:
            waiter = self.start([*TOOL_CMD, "-w", "600", self.path, "touch", marker],
                                stderr=subprocess.PIPE)
            self.assertTrue(wait_until_blocked(waiter.pid), "no waiting lock request")
            for name, send in senders:
                send(waiter.pid)
                # Once taken from the pending set the alarm has been handled, and
                # the request it interrupted has left the lock table; so a
                # request listed again is the wait going on.
                end = time.monotonic() + DEADLINE
                while alarm_pending(waiter.pid) and time.monotonic() < end:
                    time.sleep(0.001)
                self.assertFalse(alarm_pending(waiter.pid), "the alarm was never delivered")
                blocked = blocked_or_gone(waiter)
                self.assertIsNone(waiter.poll(), f"a SIGALRM sent by {name} ended the wait")
                self.assertTrue(blocked, f"no waiting lock request after {name}'s alarm")
            # The timer's own alarm still gives up, with the conflict status.
            self.assertEqual(tool("-E", "42", "-w", "0.3", self.path, "true").returncode, 42)
            self.assertFalse(os.path.exists(marker))
            holder.stop()
            _, err = waiter.communicate(timeout=DEADLINE)
        self.assertEqual(waiter.returncode, 0, err)
        self.assertTrue(os.path.exists(marker))

    def test_wait_leaves_inherited_signal_dispositions_alone(self):
        report = "grep SigIgn /proc/self/status"
        ignore_alarm = lambda: signal.signal(signal.SIGALRM, signal.SIG_IGN)  # noqa: E731
        alarm_bit = 1 << (signal.SIGALRM - 1)
        for no_fork in ([], ["-F"]):
            with self.subTest(no_fork=bool(no_fork)), Holder(self.path) as holder:
                waiter = self.start([*TOOL_CMD, *no_fork, "-w", "60", self.path, "sh", "-c", report],
                                    stdout=subprocess.PIPE, preexec_fn=ignore_alarm)
                self.assertTrue(wait_until_blocked(waiter.pid), "no waiting lock request")
                holder.stop()
                out, _ = waiter.communicate(timeout=DEADLINE)
                self.assertEqual(waiter.returncode, 0)
                self.assertTrue(int(out.split()[1], 16) & alarm_bit, f"SIGALRM not ignored: {out}")

    def test_timed_wait_with_the_alarm_blocked_gives_up_and_leaves_the_mask(self):
        # A blocked signal mask survives exec: the timer's signal is unblocked
        # for the wait, and the command starts with the mask openlock was
        # started with, nothing of the timer pending.
        block_alarm = lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})  # noqa: E731
        alarm_bit = 1 << (signal.SIGALRM - 1)
        report = ["grep", "-E", "^(SigBlk|SigPnd|ShdPnd):", "/proc/self/status"]
        for no_fork in ([], ["-F"]):
            with self.subTest(no_fork=bool(no_fork)), Holder(self.path) as holder:
                run = tool(*no_fork, "-w", "0.2", self.path, "true", preexec_fn=block_alarm)
                self.assertEqual(run.returncode, 1, run.stderr)
                waiter = self.start([*TOOL_CMD, *no_fork, "-w", "60", self.path, *report],
                                    stdout=subprocess.PIPE, preexec_fn=block_alarm)
                self.assertTrue(wait_until_blocked(waiter.pid), "no waiting lock request")
                holder.stop()
                out, _ = waiter.communicate(timeout=DEADLINE)
                self.assertEqual(waiter.returncode, 0)
                masks = {line.split(":")[0]: int(line.split()[1], 16) for line in out.splitlines()}
                self.assertTrue(masks["SigBlk"] & alarm_bit, f"SIGALRM not blocked: {out}")
                self.assertFalse((masks["SigPnd"] | masks["ShdPnd"]) & alarm_bit,
                                 f"SIGALRM pending: {out}")

    def start_lease(self, kind, how="open"):
        """A process holding a lease ('r' or 'w') on the file, kept as
        helpers/lease_holder.py's HOW says."""
        write_file(self.path, "the lessee's data\n")
        lessee = self.start([*helper("lease_holder"), self.path, kind, how],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        word = lessee.stdout.readline().split()
        if word[:1] != ["leased"]:
            self.skipTest(f"no lease to be had here: {word}")
        return lessee

    @contextlib.contextmanager
    def lease(self, kind, how="open"):
        """start_lease's lessee, ended when the block is left, before the next
        case opens the file."""
        lessee = self.start_lease(kind, how)
        try:
            yield lessee
        finally:
            lessee.kill()
            lessee.wait(DEADLINE)

    def lessee_says(self, lessee):
        lessee.stdin.write("report\n")
        lessee.stdin.flush()
        return lessee.stdout.readline()

    def test_check_judges_a_leased_file_and_breaks_no_lease(self):
        # --check looks at FILE's filesystem, which needs no open of FILE: a
        # write lease gives way to any open, which would tell its holder to
        # let go.
        for kind, held in (("w", fcntl.F_WRLCK), ("r", fcntl.F_RDLCK)):
            with self.subTest(lease=kind), self.lease(kind) as lessee:
                run = tool("--check", self.path)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertEqual(run.stdout.splitlines()[1:], [
                    f"{self.path}: locks: local: no other host reaches this filesystem",
                    f"{self.path}: safe: only this host's processes take the lock"])
                self.assertEqual(self.lessee_says(lessee), f"0 {held}\n")

    def test_query_of_a_lease_being_broken_lists_it_and_opens_nothing(self):
        # A reader's open waits while a write lease is broken to a read
        # lease: the lease shows as shared then, and an open would still
        # wait for it, O_NONBLOCK's refusal (66) in place of an answer.
        with self.lease("w") as lessee:
            reader = self.start([sys.executable, "-c", f"os = __import__('os'); "
                                 f"os.open({self.path!r}, os.O_RDONLY); print('opened')"],
                                stdout=subprocess.PIPE)
            end = time.monotonic() + DEADLINE
            while self.lessee_says(lessee) != f"1 {fcntl.F_RDLCK}\n":
                self.assertLess(time.monotonic(), end, "the lease's break never started")
            runs = [tool(*args, self.path) for args in (["--query"], ["-q", "-r"], ["-q", "-s"])]
            self.assertIsNone(reader.poll(), "the break ended before the queries")
        p, pid = self.path, lessee.pid
        self.assertEqual([(run.returncode, run.stderr) for run in runs], [(0, "")] * 3)
        self.assertEqual(runs[0].stdout, (
            f"{p}: lease, shared, process {pid} (python3): does not conflict, but the open that "
            f"takes the lock breaks the lease\n{p}: not opened, which would break the lease: "
            "record locks that no table of this host lists are not looked for\n"))
        self.assertEqual(runs[1].stdout.splitlines()[1:], [f"LEASE READ 0 EOF {pid} python3 held no - -"])

    def test_nonblocking_lock_does_not_wait_for_a_lease(self):
        # Opening a file breaks another process's lease on it, and waits for
        # the lease to go (up to fs.lease-break-time, longer than DEADLINE):
        # -n's open starts the break, as any open does, and fails at once.  A
        # read lease gives way to an open for writing, a write lease to any;
        # the lease's holder is told once, and holds what it is to become.
        cases = [("r", ["-n"], 1, fcntl.F_UNLCK), ("r", ["-s", "-n"], 0, None),
                 ("w", ["-s", "-n"], 1, fcntl.F_RDLCK), ("w", ["-n", "-E", "7"], 7, fcntl.F_UNLCK)]
        for kind, args, status, becomes in cases:
            with self.subTest(lease=kind, args=args), self.lease(kind) as lessee:
                run = tool(*args, self.path, "true")
                self.assertEqual((run.returncode, run.stderr), (status, ""))
                if status != 0:
                    run = tool("-v", *args, self.path, "true")
                    self.assertEqual((run.returncode, run.stderr), (
                        status, f"openlock: {self.path}: leased: -n has started the lease's "
                                "break, and does not wait for it\n"))
                held = fcntl.F_WRLCK if kind == "w" else fcntl.F_RDLCK
                self.assertEqual(self.lessee_says(lessee),
                                 f"0 {held}\n" if becomes is None else f"1 {becomes}\n")

    def test_nonblocking_lock_does_not_wait_for_a_lease_that_no_descriptor_shows(self):
        # A lease kept only by a shared mapping, or by a process whose main
        # thread has exited (its /proc/PID/fd is empty), is as much in the way,
        # for root and for an ordinary user, who cannot look into the
        # lessee's descriptors at all.
        os.chmod(self.dir.name, 0o755)
        users = [("root", None), ("nobody", as_nobody)] if os.geteuid() == 0 else [("me", None)]
        for (user, become), how in [(u, h) for u in users for h in ("mapped", "orphan")]:
            with self.subTest(user=user, how=how), self.lease("r", how) as lessee:
                os.chmod(self.path, 0o666)
                if how == "orphan":
                    self.assertTrue(leader_has_exited(lessee.pid), "the main thread lives on")
                run = tool("-n", self.path, "true", preexec_fn=become)
                self.assertEqual((run.returncode, run.stderr), (1, ""))
                with open(self.path) as f:
                    self.assertEqual(f.read(), "the lessee's data\n")
                if how == "mapped":
                    self.assertEqual(self.lessee_says(lessee), "1\n", "no break was started")

    def test_the_descriptor_that_reaches_the_command_is_not_non_blocking(self):
        # -n opens FILE with O_NONBLOCK, for the lease's sake only: with -F the
        # command gets the lock's descriptor as every other path gives it.
        report = ('for f in /proc/self/fd/*; do [ "$(readlink "$f")" = "$0" ] && '
                  'sed -n "s/^flags:[[:space:]]*//p" "/proc/self/fdinfo/${f##*/}"; done; true')
        write_file(self.path, "")
        for args in (["-n"], ["-s", "-n"], ["-w", "5"], []):
            with self.subTest(args=args):
                run = tool(*args, "-F", self.path, "sh", "-c", report, self.path)
                self.assertEqual(run.returncode, 0, run.stderr)
                flags = [int(word, 8) for word in run.stdout.split()]
                self.assertEqual(len(flags), 1, run.stdout)
                self.assertFalse(flags[0] & os.O_NONBLOCK, f"O_NONBLOCK set: {flags[0]:o}")

    def test_timed_wait_bounds_the_open(self):
        # An open that waits for a lease to break is part of the wait that -w bounds.
        self.start_lease("r")
        run = tool("-w", "0.2", self.path, "true")
        self.assertEqual(run.returncode, 1, run.stderr)

    @unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/fuse"),
                         "mounting a FUSE filesystem needs root and /dev/fuse")
    def test_holder_on_fuse_of_this_host_is_named(self):
        # A FUSE server that keeps the locks itself leaves this host's lock
        # lists empty: the holder of this host is known by its having the
        # file open, not taken for a process of another host.
        mountpoint, _ = self.mount_fuse()
        path = os.path.join(mountpoint, "lock")
        with Holder(path) as holder:
            run = tool("-v", "-n", path, "true")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr, f"openlock: {path}: locked by process {holder.pid} (exclusive)\n")

    def test_no_fork_command_outlives_the_timeout(self):
        # The holder lets go well within the bound, however busy the
        # machine, and the command then runs past it.
        with Holder(self.path) as holder:
            waiter = self.start([*TOOL_CMD, "-F", "-w", "2", self.path, "sh", "-c",
                                 "sleep 2.5; echo alive"], stdout=subprocess.PIPE)
            self.assertTrue(wait_until_blocked(waiter.pid), "no waiting lock request")
            holder.stop()
            out, _ = waiter.communicate(timeout=DEADLINE)
        self.assertEqual((waiter.returncode, out), (0, "alive\n"))

    def test_conflicts_with_the_library_and_with_lockf(self):
        proc = self.start([*TOOL_CMD, self.path, "-c", "echo ready; read line"],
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


FORWARDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
             signal.SIGUSR2)
FORWARDED_LIST = ",".join(str(int(sig)) for sig in FORWARDED)  # as helpers take signals


# The realtime signals that reach the command as they were sent: qemu-user
# gives the host's first two to the emulated C library's own 32 and 33.
REALTIME_SIGNALS = range(signal.SIGRTMIN + (2 if os.environ.get("OPENLOCK_TOOL_EMULATOR") else 0),
                         signal.SIGRTMAX + 1)
def pending_at_start(sig, to_group):
    """A preexec_fn: the process, in a group of its own, blocks SIG (the mask
    survives exec, into openlock and on into the command) and sends it to its
    group or to itself alone, so that it is pending when openlock starts.
    The group has this process alone in it, as it will have openlock alone
    until openlock starts children."""
    def block_and_send():
        os.setpgrp()
        signal.pthread_sigmask(signal.SIG_BLOCK, {sig})
        if to_group:
            os.killpg(0, sig)
        else:
            os.kill(os.getpid(), sig)
    return block_and_send


def name_of(sig):
    """SIGTERM, or SIGRTMIN+3: a signal's name for a failure's message."""
    if signal.SIGRTMIN < sig < signal.SIGRTMAX:
        return f"SIGRTMIN+{sig - signal.SIGRTMIN}"
    return signal.Signals(sig).name


# Every catchable signal whose default action ends a process.
ENDING_SIGNALS = tuple(
    [getattr(signal, name) for name in (
        "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
        "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGXCPU",
        "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS") if hasattr(signal, name)] +
    list(REALTIME_SIGNALS))


class SystemCalls(ScratchTest):
    """Taking the lock costs what FILE asks, whatever else the machine holds."""

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    @unittest.skipIf(TOOL_CMD[0] != TOOL, "under an emulator strace would count the emulator's calls")
    @unittest.skipIf(os.environ.get("OPENLOCK_SANITIZED", "") not in ("", "0", "OFF", "FALSE"),
                     "a sanitizer's allocator maps memory as it goes, whatever the machine holds")
    def test_taking_the_lock_costs_the_same_on_a_busy_machine(self):
        os.chmod(self.dir.name, 0o755)
        write_file(self.path, "")
        os.chmod(self.path, 0o666)
        # An ordinary user cannot look into root's processes, and a walk of
        # them would turn to the whole machine's lock table instead.
        users = [[], ["-u", "nobody"]] if os.geteuid() == 0 else [[]]
        paths = [["-n"], ["-w", "5"], [], ["-s", "-n"]]

        # The calls of the command's own process until it starts COMMAND:
        # taking the lock.  What COMMAND's start costs after that (the fork,
        # the pipe reads of a process that may or may not get to run before
        # the command ends) hangs on the scheduler, not on the machine's load.
        def calls_until_the_command_starts(trace):
            found, execs = {}, 0
            for line in trace.splitlines():
                name = line.split("(", 1)[0].strip()
                if not name or not name.replace("_", "").isalnum():
                    continue  # signals, exits and resumed calls
                execs += name == "execve"
                if name in ("clone", "clone3", "fork", "vfork") or execs > 1:
                    break
                found[name] = found.get(name, 0) + 1
            return found

        def counts():
            found = {}
            for user in users:
                for args in paths:
                    log = os.path.join(self.dir.name, "calls")
                    # LeakSanitizer, in a sanitized build, cannot run under
                    # ptrace; what it would add at the end is not counted.
                    env = dict(os.environ, ASAN_OPTIONS=":".join(
                        filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
                    run = subprocess.run(["strace", "-qq", "-o", log, *user, TOOL, *args, self.path,
                                          "true"], capture_output=True, text=True, timeout=DEADLINE,
                                         env=env)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    with open(log) as f:
                        found[(" ".join(user), " ".join(args))] = calls_until_the_command_starts(
                            f.read())
            return found

        quiet = counts()
        load = self.start([*helper("machine_load"), "200", "100", "1000",
                           os.path.join(self.dir.name, "foreign")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(load.stdout.readline(), "ready\n")
        busy = counts()
        load.communicate(timeout=DEADLINE)
        for case in quiet:
            with self.subTest(user=case[0] or "this one", args=case[1]):
                self.assertEqual(busy[case], quiet[case])


class Processes(ScratchTest):
    def test_a_script_without_interpreter_line_runs_with_many_arguments(self):
        # execvp runs a script without "#!" through the shell, copying the
        # argument list onto the stack of the child that execs: a small stack
        # of openlock's own for it overflowed at 20,000 arguments, and 2,000
        # took 16.8 KiB of one.  Neither a SIGSEGV nor a lost argument.
        script = os.path.join(self.dir.name, "count")
        with open(script, "w") as f:
            f.write('echo "$#"\n')
        os.chmod(script, 0o755)
        for count in (2, 2_000, 8_000, 20_000):
            with self.subTest(count=count):
                run = tool(self.path, script, *map(str, range(count)))
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, f"{count}\n", ""))

    def test_sigterm_reaches_the_command_and_the_lock_ends(self):
        proc = self.start([*TOOL_CMD, self.path, *helper("command_stopped_by_signal"),
                           os.path.realpath(self.path), FORWARDED_LIST], stdout=subprocess.PIPE)
        # Kill the command too, should the test fail while it runs.
        self.addCleanup(kill_children, proc.pid)
        word, pid, inherited = proc.stdout.readline().split()
        self.assertEqual(word, "ready")
        self.assertNotEqual(int(pid), proc.pid, "the command should run in a child")
        self.assertEqual(inherited, "False", "the lock's descriptor leaked into the command")
        query = tool("--query", self.path)
        # The job is named where the holder shows as openlock (not under an
        # emulator, whose name the process has).
        job = command_of(int(pid)) if command_of(proc.pid) == "openlock" else None
        self.assertEqual(query.stdout, holder_line(self.path, proc.pid, job=job))
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=DEADLINE)
        self.assertEqual(out, "got SIGTERM\n")
        self.assertEqual(proc.returncode, 3)
        self.assertEqual(library_try(self.path, os.O_RDWR), 0, "the lock outlived the command")

    def test_each_forwarded_signal_reaches_the_command(self):
        for sig in FORWARDED:
            with self.subTest(signal=sig.name):
                proc = self.start([*TOOL_CMD, self.path, *helper("command_stopped_by_signal"),
                                   os.path.realpath(self.path), FORWARDED_LIST],
                                  stdout=subprocess.PIPE)
                self.addCleanup(kill_children, proc.pid)
                self.assertEqual(proc.stdout.readline().split()[0], "ready")
                proc.send_signal(sig)
                out, _ = proc.communicate(timeout=DEADLINE)
                self.assertEqual((out, proc.returncode), (f"got {sig.name}\n", 3))

    def start_seeing(self, signals, path=None, **kwargs):
        """openlock running helpers/signal_reporter.py over SIGNALS while it
        holds PATH's lock (FILE's), once the command is ready."""
        proc = self.start([*TOOL_CMD, path or self.path, *helper("signal_reporter"),
                           ",".join(str(int(sig)) for sig in signals)], stdout=subprocess.PIPE,
                          **kwargs)
        self.addCleanup(kill_children, proc.pid)
        self.assertEqual(proc.stdout.readline(), "ready\n")
        return proc

    def line_within(self, proc, what):
        """The next line that proc writes, or a failure that names WHAT once
        DEADLINE has passed without one (a lost signal, say)."""
        line = []
        reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(DEADLINE)
        if not line:
            self.fail(f"{what} did not arrive within {DEADLINE} s")
        return line[0]

    def test_every_ending_signal_is_passed_on_and_the_lock_outlives_it(self):
        # Sent to openlock while the command runs, a signal that would end
        # openlock, and the lock with it, is passed on: openlock and the lock
        # last until the command ends.
        for sig in ENDING_SIGNALS:
            end = signal.SIGRTMAX - 1 if sig == signal.SIGRTMAX else signal.SIGRTMAX
            with self.subTest(signal=sig):
                # A FILE for each: one whose case failed stays locked.
                path = f"{self.path}.{int(sig)}"
                proc = self.start_seeing([sig, end], path)
                os.kill(proc.pid, sig)
                self.assertEqual(self.line_within(proc, f"{name_of(sig)} for the command"),
                                 f"{int(sig)} {proc.pid}\n")
                self.assertIsNone(proc.poll(), "openlock ended before the command")
                self.assertEqual(library_try(path, os.O_RDWR), errno.EAGAIN,
                                 "the lock ended before the command")
                os.kill(proc.pid, end)
                self.assertEqual(self.line_within(proc, f"{name_of(end)}, sent after {name_of(sig)}"),
                                 f"{int(end)} {proc.pid}\n")
                out, _ = proc.communicate(timeout=DEADLINE)
                self.assertEqual((out, proc.returncode), ("", 0))
                self.assertEqual(library_try(path, os.O_RDWR), 0)

    def test_a_signal_sent_to_the_group_reaches_the_command_once(self):
        # openlock leads a process group of its own, which the command is in:
        # a signal sent to the group reaches the command straight from its
        # sender, and openlock does not pass it on again; one sent to openlock
        # alone is passed on.  The last signal, sent to openlock after the
        # other, shows that nothing more of the other comes.
        end = signal.SIGRTMAX
        for sig in (signal.SIGUSR1, signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                    REALTIME_SIGNALS[0], REALTIME_SIGNALS[3]):
            for to_group in (True, False):
                with self.subTest(signal=sig, to_group=to_group):
                    proc = self.start_seeing([sig, end], preexec_fn=os.setpgrp)
                    if to_group:
                        os.killpg(proc.pid, sig)
                    else:
                        os.kill(proc.pid, sig)
                    os.kill(proc.pid, end)
                    out, _ = proc.communicate(timeout=DEADLINE)
                    sender = os.getpid() if to_group else proc.pid
                    self.assertEqual(out, f"{int(sig)} {sender}\n{int(end)} {proc.pid}\n")
                    self.assertEqual(proc.returncode, 0)

    def test_after_a_signal_to_the_group_the_same_one_to_openlock_alone_is_passed_on(self):
        # The probe's copy of a signal sent to the group is taken when
        # openlock asks about it: one left there would pass for a send to
        # the group the next time, and the command would never see the
        # signal that openlock alone was sent.
        end = signal.SIGRTMAX
        for sig in (signal.SIGUSR1, signal.SIGTERM, REALTIME_SIGNALS[0]):
            with self.subTest(signal=name_of(sig)):
                # A FILE for each: one whose case failed stays locked.
                proc = self.start_seeing([sig, end], f"{self.path}.{int(sig)}",
                                         preexec_fn=os.setpgrp)
                os.killpg(proc.pid, sig)
                self.assertEqual(self.line_within(proc, f"{name_of(sig)} sent to the group"),
                                 f"{int(sig)} {os.getpid()}\n")
                # Until openlock has taken its copy, and its probe been asked
                # about it, another would merge with it, as for any process.
                processes = [proc.pid] + children_of(proc.pid)
                deadline = time.monotonic() + DEADLINE
                while time.monotonic() < deadline and any(
                        sig in pending_signals(pid) for pid in processes):
                    time.sleep(0.001)
                for _ in range(2):
                    os.kill(proc.pid, sig)
                    self.assertEqual(self.line_within(proc, f"{name_of(sig)} sent to openlock"),
                                     f"{int(sig)} {proc.pid}\n")
                os.kill(proc.pid, end)
                out, _ = proc.communicate(timeout=DEADLINE)
                self.assertEqual((out, proc.returncode), (f"{int(end)} {proc.pid}\n", 0))

    @unittest.skipIf(TOOL_CMD[0] != TOOL, "qemu-user takes openlock's pending signals into a "
                     "queue of its own, and the kernel's pending set, which the command's start "
                     "reads, shows them only at times")
    def test_a_realtime_signal_pending_at_the_start_reaches_the_command_once(self):
        # Realtime signals queue, so a second copy shows: one pending for
        # openlock when it starts, which the command begins with blocked, is
        # given to the command before its exec, and must not be passed on
        # after it as well.  The last signal, sent to openlock once the
        # command is ready, shows that no other copy comes.
        sig, end = REALTIME_SIGNALS[1], signal.SIGRTMAX
        for to_group in (True, False):
            with self.subTest(to_group=to_group):
                proc = self.start_seeing([sig, end], preexec_fn=pending_at_start(sig, to_group))
                os.kill(proc.pid, end)
                # Its sender: the command itself, which gave it to itself.
                self.assertEqual(self.line_within(proc, name_of(sig)).split()[0], str(sig))
                self.assertEqual(self.line_within(proc, name_of(end)), f"{int(end)} {proc.pid}\n")
                out, _ = proc.communicate(timeout=DEADLINE)
                self.assertEqual((out, proc.returncode), ("", 0))

    @unittest.skipIf(TOOL_CMD[0] != TOOL, "qemu-user takes the command's signals itself, and "
                     "the kernel's pending set, which the command's start reads, never shows them")
    def test_a_signal_sent_to_the_group_while_the_command_starts_reaches_it_once(self):
        # Sent to the group once openlock's first child (the probe) exists,
        # a realtime signal, blocked by the mask that the command starts
        # with, reaches the command once: from its sender, if the command was
        # in the group by then, else from openlock, never both.  Aimed by
        # what /proc shows of openlock's children.
        sig, end = REALTIME_SIGNALS[2], signal.SIGRTMAX

        def blocked():
            os.setpgrp()
            signal.pthread_sigmask(signal.SIG_BLOCK, {sig})

        for _ in range(60):
            proc = self.start([*TOOL_CMD, self.path, *helper("signal_reporter"), f"{sig},{end}"],
                              stdout=subprocess.PIPE, preexec_fn=blocked)
            self.addCleanup(kill_children, proc.pid)
            children = f"/proc/{proc.pid}/task/{proc.pid}/children"
            deadline = time.monotonic() + DEADLINE
            while time.monotonic() < deadline:
                with open(children) as f:
                    if f.read().split():
                        break
            os.killpg(proc.pid, sig)
            self.assertEqual(self.line_within(proc, "the command's ready"), "ready\n")
            os.kill(proc.pid, end)
            self.assertEqual(self.line_within(proc, name_of(sig)).split()[0], str(sig))
            self.assertEqual(self.line_within(proc, name_of(end)).split()[0], str(end),
                             f"a second {name_of(sig)}")
            out, _ = proc.communicate(timeout=DEADLINE)
            self.assertEqual((out, proc.returncode), ("", 0))

    def test_a_command_that_dumps_core_leaves_openlock_without_a_core(self):
        # openlock dies by the command's signal, so that a shell sees it as
        # the command's death, but the core dump is the command's alone: with
        # cores allowed (the caller's limit unbounded, in a directory that it
        # may write), openlock's death writes none.
        hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
        if hard == 0:
            self.skipTest("no core may be dumped here")

        def cores_allowed():
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

        os.chmod(self.dir.name, 0o777)
        for sig in (signal.SIGQUIT, signal.SIGSEGV, signal.SIGABRT):
            with self.subTest(signal=sig.name):
                proc = self.start([*TOOL_CMD, self.path, "sh", "-c", f"kill -s {sig.name[3:]} $$"],
                                  cwd=self.dir.name, preexec_fn=cores_allowed)
                _, status = os.waitpid(proc.pid, 0)
                proc.returncode = -1  # reaped here
                self.assertTrue(os.WIFSIGNALED(status), status)
                self.assertEqual(os.WTERMSIG(status), sig)
                self.assertFalse(os.WCOREDUMP(status), "openlock dumped core")

    @unittest.skipIf(TOOL_CMD[0] != TOOL, "qemu-user takes openlock's pending signals into a "
                     "queue of its own, and the kernel's pending set, which the command's start "
                     "reads, shows them only at times")
    def test_a_signal_sent_before_the_command_joined_the_group_reaches_it(self):
        # A signal pending for openlock when it starts the command, sent to
        # its group or to it alone before the command existed: the command
        # has no copy of its own, and is given one.  Sent here before
        # openlock runs, blocked by the mask that openlock and then the
        # command inherit, so that the command, which reads its own pending
        # signals, finds it there.
        for sig in (signal.SIGUSR1, signal.SIGTERM, signal.SIGHUP, REALTIME_SIGNALS[0]):
            for to_group in (True, False):
                with self.subTest(signal=sig, to_group=to_group):
                    run = tool(self.path, "grep", "-E", "^(SigPnd|ShdPnd):", "/proc/self/status",
                               preexec_fn=pending_at_start(sig, to_group))
                    self.assertEqual(run.returncode, 0, run.stderr)
                    pending = 0
                    for line in run.stdout.splitlines():
                        pending |= int(line.split()[1], 16)
                    self.assertTrue(pending & (1 << (sig - 1)), f"not pending: {run.stdout}")

    @unittest.skipIf(TOOL_CMD[0] != TOOL, "qemu-user takes the command's signals itself, and "
                     "the kernel's pending set, which the command's start reads, never shows them")
    def test_a_signal_sent_to_the_group_while_the_command_starts_is_not_lost(self):
        # Sent once openlock's first child (the probe, in its group) exists,
        # a SIGTERM to the group may come before the command has joined it:
        # the probe has it, the command not.  It must still end the command
        # (or openlock, before the command starts): a command that runs to
        # its end lost it.  Aimed by what /proc shows of openlock's children,
        # which hits that moment in a few runs of a hundred.
        for _ in range(200):
            proc = self.start([*TOOL_CMD, self.path, "sleep", "0.1"], preexec_fn=os.setpgrp)
            children = f"/proc/{proc.pid}/task/{proc.pid}/children"
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end and proc.poll() is None:
                try:
                    with open(children) as f:
                        if f.read().split():
                            break
                except OSError:
                    break
            self.assertIsNone(proc.poll(), "openlock ended before it started a child")
            os.killpg(proc.pid, signal.SIGTERM)
            self.assertEqual(proc.wait(DEADLINE), -signal.SIGTERM, "the SIGTERM was lost")

    def test_sigchld_ignored_by_the_caller(self):
        # An inherited SIG_IGN for SIGCHLD has the kernel reap children
        # unasked: openlock sets it aside before its first fork, and the
        # command gets it back.  On one processor a command that ends at once
        # often ended before a reset made after the fork.
        def ignore_children():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

        report = tool(self.path, "grep", "SigIgn", "/proc/self/status",
                      preexec_fn=ignore_children)
        self.assertEqual(report.returncode, 0, report.stderr)
        self.assertTrue(int(report.stdout.split()[1], 16) & (1 << (signal.SIGCHLD - 1)),
                        f"SIGCHLD not ignored in the command: {report.stdout}")
        for _ in range(200):
            run = tool(self.path, "true", preexec_fn=ignore_children)
            self.assertEqual((run.returncode, run.stderr), (0, ""))

    def test_the_command_runs_with_as_few_descriptors_as_flock_needs(self):
        # The standard streams and the lock's descriptor are all that the
        # command needs; openlock's probe, which needs more, is done without.
        for limit in (4, 5, 6, 7):
            with self.subTest(limit=limit):
                run = tool(self.path, "echo", "ran", preexec_fn=descriptors_at_most(limit))
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "ran\n", ""))

    @unittest.skipIf(TOOL_CMD[0] != TOOL, "an emulator needs descriptors of its own")
    def test_out_of_descriptors_is_not_a_file_that_cannot_be_opened(self):
        # EMFILE is this process's want, not FILE's fault: EX_OSERR, not 66,
        # and no answer from half the facts.  With 4 descriptors FILE is
        # opened and the next open fails; with 3 FILE's own (a dynamically
        # linked command has none to spare for its C library then).
        open(self.path, "w").close()
        static = b"INTERP" not in subprocess.run(["readelf", "-l", TOOL],
                                                 capture_output=True).stdout
        for args in (["--query", self.path], ["--check", self.path]):
            for limit in (3, 4) if static else (4,):
                with self.subTest(args=args, limit=limit):
                    run = tool(*args, preexec_fn=descriptors_at_most(limit))
                    self.assertEqual((run.returncode, run.stdout), (71, ""), run.stderr)
                    self.assertIn("Too many open files", run.stderr)
        # A held lock behind more than a page of the table: each open that
        # the listing makes may be the one refused, and each limit gets the
        # whole answer or EMFILE's, never a want of memory nor half a list.
        other = os.open(os.path.join(self.dir.name, "other"), os.O_RDWR | os.O_CREAT)
        self.addCleanup(os.close, other)
        for offset in range(0, 600, 2):
            fcntl.lockf(other, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, offset)
        with Holder(self.path, shared=True) as holder:
            answered = []
            for limit in range(3 if static else 4, 13):
                with self.subTest(limit=limit):
                    run = tool("--query", self.path, preexec_fn=descriptors_at_most(limit))
                    if run.returncode == 71:
                        self.assertEqual(run.stdout, "")
                        self.assertRegex(run.stderr, rf"^openlock: {self.path}: (the locks "
                                                     r"cannot be listed: )?Too many open files\n$")
                    else:
                        self.assertEqual((run.returncode, run.stdout, run.stderr),
                                         (1, holder_line(self.path, holder.pid, "shared"), ""))
                        answered.append(limit)
            self.assertIn(12, answered)

    def test_a_stopped_probe_does_not_hold_up_a_signal(self):
        # The probe that tells a signal sent to the group from one sent to
        # openlock alone is given up when it cannot answer: a signal is then
        # passed on, late by a bounded wait rather than never.
        proc = self.start_seeing([signal.SIGUSR1, signal.SIGRTMAX])
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            children = [int(pid) for pid in f.read().split()]
        probes = [pid for pid in children if command_of(pid) == command_of(proc.pid)]
        self.assertEqual(len(probes), 1, f"no probe among {children}")
        os.kill(probes[0], signal.SIGSTOP)
        self.addCleanup(lambda: os.path.exists(f"/proc/{probes[0]}") and
                        os.kill(probes[0], signal.SIGKILL))
        os.kill(proc.pid, signal.SIGUSR1)
        ready, _, _ = select.select([proc.stdout], [], [], DEADLINE)
        self.assertTrue(ready, "the signal never reached the command")
        self.assertEqual(proc.stdout.readline(), f"{int(signal.SIGUSR1)} {proc.pid}\n")
        os.kill(proc.pid, signal.SIGRTMAX)
        out, _ = proc.communicate(timeout=DEADLINE)
        self.assertEqual((out, proc.returncode), (f"{int(signal.SIGRTMAX)} {proc.pid}\n", 0))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                         "a PID namespace of its own needs root and unshare(1)")
    def test_holder_in_another_pid_namespace_cannot_be_named(self):
        with Holder(self.path):
            # From a PID namespace of its own, the holder's pid is not to be seen.
            run = subprocess.run(["unshare", "--pid", "--fork", *TOOL_CMD, "-v", "-n", self.path, "true"],
                                 capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr,
                         f"openlock: {self.path}: locked (exclusive); the holder cannot be named\n")

    def test_no_fork_keeps_the_lock_across_exec(self):
        proc = self.start([*TOOL_CMD, "-F", self.path, sys.executable, "-c",
                           "import os, sys; print(os.getpid(), flush=True); sys.stdin.read()"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(int(proc.stdout.readline()), proc.pid, "-F must not fork")
        self.assertEqual(library_try(self.path, os.O_RDONLY), errno.EAGAIN)
        query = tool("--query", self.path)
        self.assertEqual(query.returncode, 1)
        self.assertEqual(query.stdout, holder_line(self.path, proc.pid))
        proc.communicate("", timeout=DEADLINE)
        self.assertEqual(library_try(self.path, os.O_RDONLY), 0)

    def test_no_fork_lets_only_the_same_process_lock_again(self):
        # With -F the command's process holds the lock: an openlock that it
        # execs in that process takes the lock at once, but one that it
        # starts as a process of its own is refused (and without -n would
        # wait for ever, for its own parent).
        inner = f"{shlex.join(TOOL_CMD)} -n {shlex.quote(self.path)} true"
        cases = [([*TOOL_CMD, "-n", self.path, "true"], "", 0),
                 (["sh", "-c", f"exec {inner}"], "", 0),
                 (["sh", "-c", f"{inner}; echo $?"], "1\n", 0)]
        for command, out, status in cases:
            with self.subTest(command=command):
                run = tool("-F", self.path, *command)
                self.assertEqual((run.stdout, run.returncode), (out, status), run.stderr)

WITH_CALLS_REFUSED = os.environ.get("OPENLOCK_WITH_CALLS_REFUSED")


def pending_signals(pid):
    """The signals pending for pid, its own and its threads' (/proc's
    ShdPnd and SigPnd); none for a process that has gone."""
    pending = set()
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(("SigPnd:", "ShdPnd:")):
                    bits = int(line.split()[1], 16)
                    pending |= {n + 1 for n in range(64) if bits >> n & 1}
    except OSError:
        pass
    return pending


def state_of(pid):
    """The state letter that /proc/PID/stat gives: S sleeping, R running..."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def children_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(child) for child in f.read().split()]


class StartUp(ScratchTest):
    """The command starts wherever flock(1) starts, and leaves no process of
    its own behind."""

    def setUp(self):
        super().setUp()
        # LeakSanitizer's check at exit starts a thread of its own and reads
        # /proc/PID/task: neither is to be had under the filters and the
        # PID namespaces here, where the check, not openlock, would fail.
        if os.environ.get("OPENLOCK_SANITIZED", "") not in ("", "0", "OFF", "FALSE"):
            saved = os.environ.get("ASAN_OPTIONS")
            os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [saved, "detect_leaks=0"]))
            self.addCleanup(lambda: os.environ.__setitem__("ASAN_OPTIONS", saved) if saved
                            is not None else os.environ.pop("ASAN_OPTIONS", None))

    def start_seeing(self, signals, prefix=(), path=None, **kwargs):
        """openlock, under PREFIX, running helpers/signal_reporter.py over
        SIGNALS while it holds PATH's lock, once the command is ready."""
        proc = self.start([*prefix, *TOOL_CMD, path or self.path, *helper("signal_reporter"),
                           ",".join(str(int(sig)) for sig in signals)], stdout=subprocess.PIPE,
                          **kwargs)
        self.addCleanup(kill_children, proc.pid)
        self.assertEqual(proc.stdout.readline(), "ready\n")
        return proc

    @unittest.skipUnless(WITH_CALLS_REFUSED, "needs helpers/with_calls_refused, built natively")
    @unittest.skipIf(TOOL_CMD[0] != TOOL, "an emulator makes calls of its own")
    def test_children_that_share_memory_refused(self):
        # A seccomp filter that refuses CLONE_VM, vfork and clone3 (a
        # container runtime's may) leaves fork: the command runs, with what
        # it is guaranteed elsewhere, as under flock(1).
        end = signal.SIGRTMAX
        for error in ("EPERM", "EINVAL", "ENOSYS"):
            prefix = [WITH_CALLS_REFUSED, "shared-memory", error]
            with self.subTest(errno=error):
                run = tool(self.path, "sh", "-c", "echo ran; ls /proc/self/fd | wc -l",
                           cmd_prefix=prefix)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "ran\n4\n", ""))
                run = tool(self.path, "no-such-command-anywhere", cmd_prefix=prefix)
                self.assertEqual((run.returncode, run.stderr), (127, (
                    "openlock: cannot run no-such-command-anywhere: No such file or directory\n")))
                # The probe still tells a signal sent to the group from one
                # sent to openlock alone.
                # Each case a FILE of its own: one that fails leaves its
                # openlock holding the lock until the test ends.
                path = f"{self.path}.{error}"
                proc = self.start_seeing([signal.SIGUSR1, end], prefix, path, preexec_fn=os.setpgrp)
                os.killpg(proc.pid, signal.SIGUSR1)
                self.assertEqual(proc.stdout.readline(), f"{int(signal.SIGUSR1)} {os.getpid()}\n")
                os.kill(proc.pid, end)
                out, _ = proc.communicate(timeout=DEADLINE)
                self.assertEqual((out, proc.returncode), (f"{int(end)} {proc.pid}\n", 0))

                # A realtime signal pending at the start reaches the command
                # once: the forked child's findings come back whole.
                proc = self.start_seeing([REALTIME_SIGNALS[1], end], prefix, path,
                                         preexec_fn=pending_at_start(REALTIME_SIGNALS[1], False))
                os.kill(proc.pid, end)
                lines = [proc.stdout.readline() for _ in range(2)]
                self.assertEqual([line.split()[0] for line in lines],
                                 [str(REALTIME_SIGNALS[1]), str(int(end))])
                out, _ = proc.communicate(timeout=DEADLINE)
                self.assertEqual((out, proc.returncode), ("", 0))

    @unittest.skipUnless(WITH_CALLS_REFUSED, "needs helpers/with_calls_refused, built natively")
    @unittest.skipIf(TOOL_CMD[0] != TOOL, "an emulator makes calls of its own")
    def test_nothing_spins_where_a_shared_futex_is_refused(self):
        # Where futex(2) between processes is refused, no process of
        # openlock's waits on it in a loop that the refusal turns into a
        # spin: once the command runs, each of them sleeps.  Signals are
        # still passed on.
        end = signal.SIGRTMAX
        for error in ("EPERM", "ENOSYS"):
            with self.subTest(errno=error):
                proc = self.start_seeing([signal.SIGUSR1, end],
                                         [WITH_CALLS_REFUSED, "shared-futex", error],
                                         f"{self.path}.{error}")
                command = [pid for pid in children_of(proc.pid) if command_of(pid) != command_of(proc.pid)]
                others = [proc.pid] + [pid for pid in children_of(proc.pid) if pid not in command]
                deadline = time.monotonic() + DEADLINE
                while time.monotonic() < deadline and any(state_of(pid) != "S" for pid in others):
                    time.sleep(0.001)
                self.assertEqual([state_of(pid) for pid in others], ["S"] * len(others),
                                 f"openlock and its probe, {others}, do not all sleep")
                os.kill(proc.pid, signal.SIGUSR1)
                self.assertEqual(proc.stdout.readline(), f"{int(signal.SIGUSR1)} {proc.pid}\n")
                os.kill(proc.pid, end)
                out, _ = proc.communicate(timeout=DEADLINE)
                self.assertEqual((out, proc.returncode), (f"{int(end)} {proc.pid}\n", 0))

    @unittest.skipUnless(os.geteuid() == 0, "another user's process limit needs root to set")
    @unittest.skipIf(TOOL_CMD[0] != TOOL, "an emulator starts threads of its own, each a process")
    def test_one_process_slot_left_runs_the_command(self):
        # RLIMIT_NPROC 2 for a user with no other process: openlock is one,
        # the command the other.  The probe must not take the command's slot.
        os.chmod(self.dir.name, 0o777)
        # A user with no process, nor any since: one dying elsewhere would
        # still count.  Picked at random from far above the users that exist.
        uid = 3_000_000_000 + int.from_bytes(os.urandom(4), "little") % 1_000_000_000

        def one_slot_left():
            os.setgroups([])
            os.setgid(uid)
            resource.setrlimit(resource.RLIMIT_NPROC, (2, 2))
            os.setuid(uid)

        run = tool(self.path, "echo", "ran", preexec_fn=one_slot_left)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "ran\n", ""))

    def test_no_process_of_openlocks_outlives_it(self):
        # Each run's probe is ended and reaped by openlock itself: a parent
        # that reaps only openlock (a subreaper, the init of a container
        # without one) is left no zombie, and the group that openlock leads
        # has nobody in it once openlock is gone.
        cases = [["subreaper", "5"]]
        if os.geteuid() == 0 and shutil.which("unshare"):
            cases.append(["unshare", "--pid", "--fork", sys.executable,
                          os.path.join(HELPERS, "children_left.py"), "init", "50"])
        for case in cases:
            with self.subTest(parent=case[0] if case[0] == "subreaper" else "init"):
                argv = helper("children_left") + case if case[0] == "subreaper" else case
                run = subprocess.run([*argv, *TOOL_CMD, self.path, "true"], capture_output=True,
                                     text=True, timeout=DEADLINE * 2)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertEqual(run.stdout, "done\n", "processes left behind, PID STATE")
        for command in (["true"], ["sh", "-c", "exit 3"], ["no-such-command-anywhere"]):
            with self.subTest(command=command):
                proc = self.start([*TOOL_CMD, self.path, *command], preexec_fn=os.setpgrp,
                                  stderr=subprocess.DEVNULL)
                proc.wait(DEADLINE)
                in_group = []
                for entry in os.listdir("/proc"):
                    try:
                        with open(f"/proc/{entry}/stat") as f:
                            if int(f.read().rsplit(")", 1)[1].split()[2]) == proc.pid:
                                in_group.append(int(entry))
                    except (OSError, ValueError):
                        pass
                self.assertEqual(in_group, [], "left in openlock's process group")

    def test_the_probe_holds_no_descriptor_and_file_runs_at_once_after(self):
        # The probe closes every descriptor before its first wait: no copy
        # of FILE's keeps it open for writing (a program that FILE is would
        # fail with "Text file busy"), nor of a pipe's end that a reader
        # waits on to its end.
        proc = self.start_seeing([signal.SIGRTMAX])
        probes = [pid for pid in children_of(proc.pid) if command_of(pid) == command_of(proc.pid)]
        self.assertEqual(len(probes), 1, "no probe")
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline and state_of(probes[0]) != "S":
            time.sleep(0.001)
        self.assertEqual(os.listdir(f"/proc/{probes[0]}/fd"), [])
        os.kill(proc.pid, signal.SIGRTMAX)
        proc.communicate(timeout=DEADLINE)
        # FILE a program: run by the next command as soon as openlock exits,
        # on one processor, where the probe would run last.
        program = os.path.join(self.dir.name, "program")
        shutil.copy("/bin/true", program)
        one_cpu = {min(os.sched_getaffinity(0))}
        for _ in range(50):
            script = f"{shlex.join(TOOL_CMD)} {shlex.quote(program)} true && exec {shlex.quote(program)}"
            run = subprocess.run(["sh", "-c", script], capture_output=True, text=True,
                                 timeout=DEADLINE, preexec_fn=lambda: os.sched_setaffinity(0, one_cpu))
            self.assertEqual((run.returncode, run.stderr), (0, ""))


class Query(ScratchTest):
    def test_free_held_and_missing(self):
        open(self.path, "w").close()
        self.assertEqual((tool("--query", self.path).returncode,
                          tool("--query", self.path).stdout), (0, f"{self.path}: not locked\n"))
        with Holder(self.path, shared=True) as holder:
            run = tool("-q", "-E", "5", self.path)
            self.assertEqual(run.returncode, 5)
            self.assertEqual(run.stdout, holder_line(self.path, holder.pid, "shared"))
            # A shared lock asked for does not conflict with a shared one.
            run = tool("-q", "-s", self.path)
            self.assertEqual(run.returncode, 0)
            self.assertEqual(run.stdout, f"{self.path}: POSIX record lock, shared, process "
                                         f"{holder.pid} (python3): does not conflict\n")
        missing = os.path.join(self.dir.name, "missing")
        self.assertEqual(tool("--query", missing).returncode, 66)
        self.assertFalse(os.path.exists(missing), "--query must not create FILE")

    def test_a_file_this_user_may_not_read_is_listed_from_the_tables(self):
        # The tables list its locks, as lslocks(8) does; F_GETLK, which needs
        # FILE open, is not asked, and the closing line says so.  From root
        # as nobody, who cannot read the holder's descriptors either; run as
        # an ordinary user, on that user's own file of mode 0.
        os.chmod(self.dir.name, 0o755)
        with Holder(self.path) as holder:
            os.chmod(self.path, 0o600 if os.geteuid() == 0 else 0)
            unseen = self.flock_note(self.path) if os.geteuid() == 0 else ""
            refused = (f"{self.path}: not to be read by this user: record locks that no table of "
                       "this host lists are not looked for\n")
            for args in ([], ["-s"]):
                with self.subTest(args=args):
                    run = tool("--query", *args, self.path, preexec_fn=as_nobody)
                    self.assertEqual((run.returncode, run.stdout, run.stderr),
                                     (1, holder_line(self.path, holder.pid) + unseen + refused, ""))
            run = tool("-q", "-r", self.path, preexec_fn=as_nobody)
            self.assertEqual((run.returncode, run.stdout.splitlines()[1:]),
                             (1, [f"POSIX WRITE 0 EOF {holder.pid} python3 held yes - -"]))
            os.chmod(self.path, 0o644)  # the holder's stop reads nothing of it

    def test_an_openlock_holder_is_named_by_its_job(self):
        # The holding openlock runs COMMAND in a child: the child's command
        # name is the job, in every format and in -v's line.  A request
        # names the process whose lock it waits behind.  From root also as
        # nobody, who cannot read the holder's descriptors.
        os.chmod(self.dir.name, 0o755)
        job = self.start([*TOOL_CMD, self.path, sys.executable, "-c",
                          "import os, sys; print(os.getpid(), flush=True); sys.stdin.read()"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        child = int(job.stdout.readline())
        if command_of(job.pid) != "openlock":
            self.skipTest(f"the command runs as {command_of(job.pid)} here")
        os.chmod(self.path, 0o644)
        waiter = self.start([*TOOL_CMD, "-s", self.path, "true"])
        self.assertTrue(wait_until_blocked(waiter.pid))
        name, p = command_of(child), self.path
        users = [("root", None), ("nobody", as_nobody)] if os.geteuid() == 0 else [("me", None)]
        for user, preexec in users:
            with self.subTest(user=user):
                unseen = self.flock_note(p) if user == "nobody" else ""
                run = tool("-q", p, preexec_fn=preexec)
                self.assertEqual((run.returncode, run.stdout), (1, (
                    holder_line(p, job.pid, job=name) +
                    f"{p}: POSIX record lock request, shared, process {waiter.pid} (openlock): "
                    f"waiting behind process {job.pid}\n" + unseen)))
                run = tool("-q", "-r", p, preexec_fn=preexec)
                self.assertEqual(run.stdout.splitlines()[1:], [
                    f"POSIX WRITE 0 EOF {job.pid} openlock held yes {name} -",
                    f"POSIX READ 0 EOF {waiter.pid} openlock waiting no - {job.pid}"])
                listed = json.loads(tool("-q", "-J", p, preexec_fn=preexec).stdout)["locks"]
                self.assertEqual([(lock["pid"], lock["job"], lock["blocker"]) for lock in listed],
                                 [(job.pid, name, None), (waiter.pid, None, job.pid)])
                run = tool("-v", "-s", "-n", p, "true", preexec_fn=preexec)
                self.assertEqual((run.returncode, run.stderr), (1, (
                    f"openlock: {p}: locked by process {job.pid} (exclusive), openlock running "
                    f"{name}\n")))
        job.communicate("", timeout=DEADLINE)
        self.assertEqual(waiter.wait(DEADLINE), 0)

    def test_lists_every_lock_and_which_conflict(self):
        open(self.path, "w").close()
        code = ("import fcntl, os, struct, sys\n"
                f"fd = os.open({self.path!r}, os.O_RDWR)\n"
                "kind = sys.argv[1]\n"
                "if kind == 'flock': fcntl.flock(fd, fcntl.LOCK_SH)\n"
                "elif kind == 'ofd': fcntl.fcntl(fd, 37, struct.pack('hhqqi', fcntl.F_RDLCK, 0, 10,"
                " 90, 0))\n"  # F_OFD_SETLK on bytes 10 to 99
                "elif kind == 'shared': fcntl.lockf(fd, fcntl.LOCK_SH)\n"
                "print(os.getpid(), flush=True)\n"
                "sys.stdin.read()\n")
        holders = {}
        for kind in ("flock", "shared", "shared", "ofd"):
            proc = self.start([sys.executable, "-c", code, kind], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
            holders.setdefault(kind, []).append(int(proc.stdout.readline()))
        p, flock_pid, (first, second) = self.path, holders["flock"][0], holders["shared"]
        ofd_pid = holders["ofd"][0]
        flock_line = (f"{p}: flock(2) lock, shared, process {flock_pid} (python3): does not "
                      "conflict (flock(2) locks and record locks ignore each other)")
        for asked, verdict, status in (("-s", "does not conflict", 0), ("-x", "conflicts", 1)):
            with self.subTest(asked=asked):
                run = tool("--query", asked, self.path)
                self.assertEqual(set(run.stdout.splitlines()), {
                    flock_line,
                    f"{p}: POSIX record lock, shared, process {first} (python3): {verdict}",
                    f"{p}: POSIX record lock, shared, process {second} (python3): {verdict}",
                    f"{p}: open file description lock, shared, bytes 10 to 99, process "
                    f"{ofd_pid} (python3): {verdict}"})
                self.assertEqual(run.returncode, status)

    def test_raw_columns(self):
        open(self.path, "w").close()
        header = "KIND TYPE START END PID COMMAND STATE CONFLICTS JOB BLOCKER\n"
        self.assertEqual((tool("--query", "--raw", self.path).stdout,
                          tool("--query", "--raw", self.path).returncode), (header, 0))
        with Holder(self.path, shared=True) as holder:
            waiter = self.start([*TOOL_CMD, self.path, "true"])
            self.assertTrue(wait_until_blocked(waiter.pid))
            run = tool("-q", "-r", "-s", self.path)
            waiter_command = command_of(waiter.pid).replace(" ", "\\x20")
        self.assertEqual(run.returncode, 0, run.stdout)  # a shared lock asked: nothing conflicts
        lines = run.stdout.splitlines(keepends=True)
        self.assertEqual(lines[0], header)
        self.assertEqual(set(lines[1:]), {
            f"POSIX READ 0 EOF {holder.pid} python3 held no - -\n",
            f"POSIX WRITE 0 EOF {waiter.pid} {waiter_command} waiting no - {holder.pid}\n"})
        self.assertEqual(tool("--raw", self.path, "true").returncode, 64)

    def test_json(self):
        open(self.path, "w").close()
        self.assertEqual(json.loads(tool("--query", "--json", self.path).stdout), {"locks": []})
        with Holder(self.path) as holder:
            run = tool("-q", "-J", self.path)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(json.loads(run.stdout), {"locks": [{
            "kind": "POSIX", "type": "WRITE", "start": 0, "end": None, "pid": holder.pid,
            "command": "python3", "state": "held", "conflicts": True, "job": None,
            "blocker": None}]})
        for args in (["--json", self.path, "true"], ["-q", "-r", "-J", self.path]):
            with self.subTest(args=args):
                self.assertEqual(tool(*args).returncode, 64)

    def test_lists_a_waiting_request(self):
        with Holder(self.path) as holder:
            waiter = self.start([*TOOL_CMD, self.path, "true"])
            self.assertTrue(wait_until_blocked(waiter.pid))
            run = tool("--query", self.path)
            expected = [holder_line(self.path, holder.pid),
                        f"{self.path}: POSIX record lock request, exclusive, process {waiter.pid}"
                        f" ({command_of(waiter.pid)}): waiting behind process {holder.pid}\n"]
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout.splitlines(keepends=True), expected)

    def test_each_lock_listed_once_while_the_table_changes(self):
        # The kernel's table spans pages, and the newest entries come first:
        # the holders' locks lie behind pages of locks on another file, and
        # locks on that file come and go all the while, shifting the entries
        # between reads of the table.
        with Holder(self.path, shared=True) as first, Holder(self.path, shared=True) as second:
            other = os.path.join(self.dir.name, "other")
            fd = os.open(other, os.O_RDWR | os.O_CREAT)
            self.addCleanup(os.close, fd)
            for offset in range(0, 800, 2):
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, offset)
            churn = ("import fcntl, os, sys, time\n"
                     f"fd = os.open({other!r}, os.O_RDWR)\n"
                     "print(flush=True)\n"
                     f"end = time.monotonic() + {DEADLINE}\n"
                     "while time.monotonic() < end:\n"
                     "    for op in (fcntl.LOCK_EX | fcntl.LOCK_NB, fcntl.LOCK_UN):\n"
                     "        for offset in range(int(sys.argv[1]), int(sys.argv[1]) + 100, 2):\n"
                     "            fcntl.lockf(fd, op, 1, offset)\n")
            churners = [self.start([sys.executable, "-c", churn, str(1001 + 100 * i)],
                                   stdout=subprocess.PIPE) for i in range(2)]
            for proc in churners:
                proc.stdout.readline()
            # And a row of identical locks: one process holding a flock(2)
            # lock and an open file description lock through each of 10
            # descriptors, which a child of its shares.
            same = self.start([*helper("identical_locks_holder"), self.path, "10"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            same_pid = int(same.stdout.readline())
            p, c = self.path, command_of(same_pid)
            expected = sorted(
                [holder_line(p, first.pid, "shared"), holder_line(p, second.pid, "shared")] +
                [f"{p}: flock(2) lock, shared, process {same_pid} ({c}): does not conflict "
                 "(flock(2) locks and record locks ignore each other)\n"] * 10 +
                [f"{p}: open file description lock, shared, process {same_pid} ({c}): "
                 "conflicts\n"] * 10)
            for _ in range(200):
                run = tool("--query", self.path)
                self.assertEqual((run.returncode, sorted(run.stdout.splitlines(keepends=True))),
                                 (1, expected))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                         "a PID or mount namespace of its own needs root and unshare(1)")
    def test_locks_out_of_sight_are_not_called_free(self):
        # The holder's lock is in no table that the query can read: from a
        # PID namespace of its own, or with no /proc at all.  F_GETLK still
        # sees it.
        no_proc = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs none /proc && exec "$@"', "sh"]
        cases = [("a PID namespace of its own", ["unshare", "--pid", "--fork", "--mount-proc"])]
        # An emulator, and the sanitizers' runtime, need /proc themselves; the
        # library is handed to these tests only in the builds without them.
        if LIBRARY is not None:
            cases.append(("no /proc", no_proc))
        with Holder(self.path, shared=True) as holder:
            for name, prefix in cases:
                for asked, verdict, status in (("-s", "does not conflict", 0), ("-x", "conflicts", 1)):
                    with self.subTest(name, asked=asked):
                        run = subprocess.run([*prefix, *TOOL_CMD, "--query", asked, self.path],
                                             capture_output=True, text=True, timeout=DEADLINE)
                        self.assertEqual(run.returncode, status, run.stderr)
                        who = (f"by process {holder.pid} (shared)" if name == "no /proc" else
                               "(shared); the holder cannot be named")
                        self.assertEqual(run.stdout, f"{self.path}: locked {who}: {verdict}\n")

    @unittest.skipIf(TOOL_CMD[0] != TOOL or os.environ.get("OPENLOCK_SANITIZED") == "ON",
                     "an emulator, and the sanitizers' runtime, need a stack of their own")
    def test_runs_within_as_small_a_stack_as_lslocks(self):
        # lslocks(8) lists the locks within 40 KiB of stack; so do --query,
        # down each of its paths (a holder, a waiter, more than a page of
        # the table, --json), and --check.
        open(self.path, "w").close()
        other = os.open(os.path.join(self.dir.name, "other"), os.O_RDWR | os.O_CREAT)
        self.addCleanup(os.close, other)
        for offset in range(0, 600, 2):
            fcntl.lockf(other, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, offset)
        small = 40 * 1024
        in_small_stack = lambda: resource.setrlimit(resource.RLIMIT_STACK, (small, small))
        with Holder(self.path, shared=True) as holder:
            waiter = self.start([*TOOL_CMD, self.path, "true"])
            self.assertTrue(wait_until_blocked(waiter.pid))
            for args, status in ((["--query"], 1), (["-q", "-J"], 1), (["-q", "-s"], 0),
                                 (["--check"], 0)):
                with self.subTest(args=args):
                    run = tool(*args, self.path, preexec_fn=in_small_stack)
                    self.assertEqual((run.returncode, run.stderr), (status, ""))
                    self.assertIn(str(holder.pid) if args != ["--check"] else "safe", run.stdout)

    def test_a_lease_is_listed_and_not_broken(self):
        # The query's read-only open would break a write lease, and is not
        # made; it breaks no read lease, and is made, which finds a record
        # lock that no table lists as well.
        open(self.path, "w").close()
        for lease, mode, args, said in (
                ("F_WRLCK", "O_RDWR", [], (
                    "lease, exclusive, process {pid} (python3): does not conflict, but the open "
                    "that takes the lock breaks the lease\n",
                    "not opened, which would break the lease: record locks that no table of "
                    "this host lists are not looked for\n")),
                ("F_RDLCK", "O_RDONLY", ["-s"], (
                    "lease, shared, process {pid} (python3): does not conflict (leases and record "
                    "locks ignore each other)\n",))):
            with self.subTest(lease=lease, args=args):
                code = ("import fcntl, os, sys\n"
                        f"fd = os.open({self.path!r}, os.{mode})\n"
                        f"fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.{lease})\n"
                        "print(os.getpid(), fd, flush=True)\n"
                        "sys.stdin.read()\n")
                holder = self.start([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE)
                pid, fd = map(int, holder.stdout.readline().split())
                run = tool("--query", *args, self.path)
                self.assertEqual((run.returncode, run.stdout),
                                 (0, "".join(f"{self.path}: {line.format(pid=pid)}"
                                             for line in said)))
                # A breaking open would have started the lease's break, and
                # SIGIO would have ended the holder.
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    self.assertRegex(f.read(), r"lock:\t1: LEASE  ACTIVE    "
                                               + ("WRITE" if lease == "F_WRLCK" else "READ "))
                self.assertIsNone(holder.poll())
                holder.communicate("", timeout=DEADLINE)  # the next lease needs it gone

    def test_names_are_quoted_on_a_terminal(self):
        # A newline in FILE would fake a line of --query's own.
        name = os.path.join(self.dir.name, "a\nfake: not locked")
        with Holder(name) as holder:
            term = Terminal([*TOOL_CMD, "--query", name])
            status = term.finish()
            expected = (f"$'{self.dir.name}/a\\nfake: not locked': POSIX record lock, exclusive, "
                        f"process {holder.pid} ({command_of(holder.pid)}): conflicts\n")
        self.assertEqual((term.seen, os.waitstatus_to_exitcode(status)), (expected, 1))

    def test_only_flock_held_is_not_a_conflict(self):
        open(self.path, "w").close()
        fd = os.open(self.path, os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            run = tool("--query", self.path)
        finally:
            os.close(fd)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, f"{self.path}: flock(2) lock, exclusive, process {os.getpid()} "
                                     f"({command_of(os.getpid())}): does not conflict (flock(2) locks "
                                     "and record locks ignore each other)\n")

    def flock_note(self, path):
        return (f"{path}: some holders' descriptors cannot be read here: their locks are listed "
                "as the kernel's lock table gives them\n")

    def test_locks_that_no_descriptor_shows_are_listed(self):
        # A flock(2) lock outlives its descriptor while a shared mapping, a
        # descriptor in flight over a unix socket, or another thread of a
        # process whose leader has ended keeps its open file description.
        for keeper in ("mapping", "in flight", "leader ended"):
            with self.subTest(keeper):
                if keeper == "leader ended" and os.uname().machine not in ("x86_64", "aarch64"):
                    self.skipTest("exit(2)'s number is not known here")
                path = os.path.join(self.dir.name, keeper)
                open(path, "w").close()
                holder = self.start([*helper("unseen_flock_holder"), path, keeper],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                pid = int(holder.stdout.readline())
                run = tool("--query", path)
                self.assertEqual((run.returncode, run.stdout), (0, (
                    f"{path}: flock(2) lock, exclusive, process {pid} (python3): does not "
                    "conflict (flock(2) locks and record locks ignore each other)\n" +
                    self.flock_note(path))))

    @unittest.skipUnless(os.environ.get("OPENLOCK_WITHOUT_KCMP"),
                         "no program to refuse kcmp(2) with (a cross build)")
    def test_shared_locks_listed_once_each_with_kcmp_refused(self):
        # A container's seccomp profile refuses kcmp(2), which tells whether
        # two descriptors share one open file description.  Each lock here
        # is seen through the descriptors of two processes, a parent and the
        # child that inherited them; one description's lock is one lock, and
        # N descriptions' identical locks are N, with kcmp or without.
        for count in (1, 4):
            with self.subTest(count=count):
                p = f"{self.path}-{count}"
                same = self.start([*helper("identical_locks_holder"), p, str(count)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                pid = int(same.stdout.readline())
                c = command_of(pid)
                expected = (0, sorted(
                    [f"{p}: flock(2) lock, shared, process {pid} ({c}): does not conflict "
                     "(flock(2) locks and record locks ignore each other)\n"] * count +
                    [f"{p}: open file description lock, shared, process {pid} ({c}): "
                     "does not conflict\n"] * count))
                for prefix in ([], [os.environ["OPENLOCK_WITHOUT_KCMP"]]):
                    run = subprocess.run([*prefix, *TOOL_CMD, "--query", "-s", p],
                                         capture_output=True, text=True, timeout=DEADLINE)
                    self.assertEqual((run.returncode, sorted(run.stdout.splitlines(keepends=True))),
                                     expected, (prefix, run.stderr))

    def test_each_lock_listed_once_while_the_query_is_stopped_and_continued(self):
        # A signal pending for the query makes /proc hand out a directory in
        # short pieces; job control sends them by the thousand.
        with Holder(self.path, shared=True) as record:
            same = self.start([*helper("identical_locks_holder"), self.path, "2"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            same_pid = int(same.stdout.readline())
            p, c = self.path, command_of(same_pid)
            expected = sorted(
                [holder_line(p, record.pid, "shared")] +
                [f"{p}: flock(2) lock, shared, process {same_pid} ({c}): does not conflict "
                 "(flock(2) locks and record locks ignore each other)\n"] * 2 +
                [f"{p}: open file description lock, shared, process {same_pid} ({c}): "
                 "conflicts\n"] * 2)
            wrong = 0
            for _ in range(30):
                query = self.start([*TOOL_CMD, "--query", self.path], stdout=subprocess.PIPE)
                end = time.monotonic() + DEADLINE
                while query.poll() is None and time.monotonic() < end:
                    for sig in (signal.SIGSTOP, signal.SIGCONT):
                        try:
                            os.kill(query.pid, sig)
                        except ProcessLookupError:
                            break
                out = query.communicate(timeout=DEADLINE)[0]
                wrong += sorted(out.splitlines(keepends=True)) != expected
            self.assertEqual(wrong, 0)

    def test_a_fifo_is_never_opened(self):
        # A writer waits in open(2) for a reader: an open of the FIFO for
        # reading would release it, and its write would meet no reader.
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        writer = self.start([sys.executable, "-c",
                             "import os, sys\n"
                             "fd = os.open(sys.argv[1], os.O_WRONLY)\n"
                             "os.write(fd, b'data')\n", fifo])
        end = time.monotonic() + DEADLINE
        while not opening_a_fifo(writer.pid) and time.monotonic() < end:
            time.sleep(0.001)
        runs = [tool(*args, fifo) for args in (["--query"], ["-q", "--json"], ["-q", "-s"])]
        # The writer still waits, and its data reaches the first reader.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.assertTrue(select.select([reader], [], [], DEADLINE)[0])
        self.assertEqual(os.read(reader, 16), b"data")
        self.assertEqual(writer.wait(DEADLINE), 0)
        self.assertEqual([(run.returncode, run.stderr) for run in runs], [(0, "")] * 3)
        self.assertEqual(runs[0].stdout,
                         f"{fifo}: not locked\n{fifo}: not opened, since it is no regular file: "
                         "record locks that no table of this host lists are not looked for\n")

    def test_json_and_raw_whatever_the_command_name_holds(self):
        # The kernel keeps 15 bytes of a command name: of nine two-byte
        # characters, seven and the first byte of the eighth.
        open(self.path, "w").close()
        cases = (("\u00e9" * 9, "\u00e9" * 7, "\\xc3\\xa9" * 7 + "\\xc3"),
                 ("a b\nc\\d", "a b\nc\\d", "a\\x20b\\x0ac\\x5cd"))
        for name, in_json, in_raw in cases:
            with self.subTest(name=name):
                holder = self.start([sys.executable, "-c",
                                     "import fcntl, os, sys\n"
                                     "with open('/proc/self/comm', 'w') as f: f.write(sys.argv[2])\n"
                                     "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                                     "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
                                     "print(os.getpid(), flush=True)\n"
                                     "sys.stdin.read()\n", self.path, name],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                pid = int(holder.stdout.readline())
                as_json = tool("-q", "-J", self.path, text=False).stdout
                as_raw = tool("-q", "-r", self.path).stdout
                holder.kill()
                holder.wait(DEADLINE)
                self.assertEqual(json.loads(as_json.decode("utf-8"))["locks"][0]["command"], in_json)
                self.assertEqual(as_raw.splitlines()[1:],
                                 [f"POSIX WRITE 0 EOF {pid} {in_raw} held yes - -"])

    def test_a_holder_unknown_has_pid_minus_one_in_every_format(self):
        # An open file description lock's waiter has no pid in the table.
        open(self.path, "w").close()
        code = ("import fcntl, os, struct, sys\n"
                f"fd = os.open({self.path!r}, os.O_RDWR)\n"
                "fcntl.fcntl(fd, 37, struct.pack('hhqqi', fcntl.F_WRLCK, 0, 0, 0, 0))\n"
                "print(fd, flush=True)\n"
                "wait = os.fork()\n"  # the child waits on a description of its own
                "if wait == 0:\n"
                "    os.close(fd)\n"
                f"    fd = os.open({self.path!r}, os.O_RDWR)\n"
                "    print(os.getpid(), fd, flush=True)\n"
                "    fcntl.fcntl(fd, 38, struct.pack('hhqqi', fcntl.F_WRLCK, 0, 0, 0, 0))\n"
                "    os._exit(0)\n"
                "sys.stdin.read()\n"
                "os.kill(wait, 9)\n")
        holder = self.start([sys.executable, "-c", code], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
        holder.stdout.readline()
        waiter, fd = map(int, holder.stdout.readline().split())
        end = time.monotonic() + DEADLINE
        waits = ""
        while time.monotonic() < end:
            with open(f"/proc/{waiter}/syscall") as f:
                waits = f.read().split()
            if waits[1:3] == [hex(fd), "0x26"]:  # F_OFD_SETLKW on fd
                break
            time.sleep(0.001)
        raw = tool("-q", "-r", self.path).stdout.splitlines()
        listed = json.loads(tool("-q", "-J", self.path).stdout)["locks"]
        # It waits behind the lock of the process whose descriptor shows it.
        self.assertIn(f"OFDLCK WRITE 0 EOF -1 - waiting no - {holder.pid}", raw)
        self.assertIn({"kind": "OFDLCK", "type": "WRITE", "start": 0, "end": None, "pid": -1,
                       "command": None, "state": "waiting", "conflicts": False, "job": None,
                       "blocker": holder.pid}, listed)

    def test_a_listed_record_lock_conflicts_where_f_getlk_is_not_asked(self):
        # FILE is not opened where a write lease is on it or where it is a
        # FIFO, and F_GETLK not asked: the table's conflicting record lock
        # still sets the exit status.
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        open(self.path, "w").close()
        code = ("import fcntl, os, sys\n"
                "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)\n"
                "if sys.argv[2] == 'lease': fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
                "fcntl.lockf(fd, fcntl.LOCK_EX, 10, 5)\n"
                "print(os.getpid(), flush=True)\n"
                "sys.stdin.read()\n")
        for path, keeper in ((self.path, "lease"), (fifo, "fifo")):
            with self.subTest(keeper):
                holder = self.start([sys.executable, "-c", code, path, keeper],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                pid = int(holder.stdout.readline())
                for args, status in ((["-E", "7"], 7), (["-s"], 1)):
                    run = tool("--query", *args, path)
                    self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                    self.assertIn(f"{path}: POSIX record lock, exclusive, bytes 5 to 14, process "
                                  f"{pid} (python3): conflicts\n", run.stdout)
                holder.communicate("", timeout=DEADLINE)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                         "a PID namespace of its own needs root and unshare(1)")
    def test_a_holder_only_f_getlk_reports_has_its_range_in_every_format(self):
        # From a PID namespace of its own the query's table lists no lock of
        # the holder's; F_GETLK reports its range, which --raw and --json
        # give as the table would.
        open(self.path, "w").close()
        own_pid_namespace = ["unshare", "--pid", "--fork", "--mount-proc", *TOOL_CMD]
        for start, length, end in ((5, 10, 14), (7, 0, None)):
            with self.subTest(start=start, length=length):
                holder = self.start([sys.executable, "-c",
                                     "import fcntl, os, sys\n"
                                     "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                                     "fcntl.lockf(fd, fcntl.LOCK_EX, int(sys.argv[3]), "
                                     "int(sys.argv[2]))\n"
                                     "print(os.getpid(), flush=True)\n"
                                     "sys.stdin.read()\n", self.path, str(start), str(length)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                holder.stdout.readline()
                raw, as_json = (subprocess.run([*own_pid_namespace, "-q", *args, self.path],
                                               capture_output=True, text=True, timeout=DEADLINE)
                                for args in (["-r"], ["-J"]))
                holder.communicate("", timeout=DEADLINE)
                self.assertEqual((raw.returncode, raw.stdout.splitlines()[1:]), (1, [
                    f"POSIX WRITE {start} {'EOF' if end is None else end} -1 - held yes - -"]))
                self.assertEqual((as_json.returncode, json.loads(as_json.stdout)), (1, {"locks": [{
                    "kind": "POSIX", "type": "WRITE", "start": start, "end": end, "pid": -1,
                    "command": None, "state": "held", "conflicts": True, "job": None, "blocker": None}]}))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("setpriv"),
                         "an ordinary user's view, hidepid included, needs root, unshare(1) and "
                         "setpriv(1)")
    def test_an_ordinary_user_is_told_what_it_cannot_see(self):
        # Another user's descriptors are refused to an ordinary user; with
        # /proc mounted hidepid=2, in a mount namespace of the test's own,
        # another user's processes are not there at all.  Each of another
        # user's locks is listed from the table with its kind, FILE is never
        # called free, and no lease is broken.
        os.chmod(self.dir.name, 0o755)
        open(self.path, "w").close()
        os.chmod(self.path, 0o644)
        user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *TOOL_CMD,
                "--query", self.path]
        hidepid = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount -t proc -o hidepid=2 proc /proc && exec "$@"', "sh"]
        if subprocess.run([*hidepid, "true"], capture_output=True).returncode != 0:
            self.skipTest("no proc mount with hidepid=2 here")
        note = self.flock_note(self.path)
        breaks = ("does not conflict, but the open that takes the lock breaks the lease\n")
        not_opened = (f"{self.path}: not opened, which would break the lease: record locks that "
                      "no table of this host lists are not looked for\n")
        for kind in ("flock", "ofd", "read lease", "write lease"):
            with self.subTest(kind):
                lessee = None
                if kind.endswith("lease"):
                    lessee = self.start([*helper("lease_holder"), self.path, kind[0], "open"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                    self.assertEqual(lessee.stdout.readline(), "leased\n")
                    pid = lessee.pid
                else:
                    fd = os.open(self.path, os.O_RDONLY)
                    if kind == "flock":
                        fcntl.flock(fd, fcntl.LOCK_SH)
                    else:  # F_OFD_SETLK, a read lock on all of FILE
                        fcntl.fcntl(fd, 37, struct.pack("hhqqi", fcntl.F_RDLCK, 0, 0, 0, 0))
                    pid = os.getpid()
                runs = []
                try:
                    for name, prefix, command in (("denied", [], f" ({command_of(pid)})"),
                                                  ("hidepid=2", hidepid, "")):
                        runs.append((name, command, subprocess.run(
                            [*prefix, *user], capture_output=True, text=True, timeout=DEADLINE)))
                finally:  # the next kind's lock is then alone
                    if lessee is None:
                        os.close(fd)
                    else:
                        lessee.stdin.write("report\n")
                        lessee.stdin.flush()
                        reported = lessee.stdout.readline()
                        lessee.kill()
                        lessee.wait(DEADLINE)
                for name, command, run in runs:
                    said = f"{self.path}: " + {
                        "flock": f"flock(2) lock, shared, process {pid}{command}: does not "
                                 "conflict (flock(2) locks and record locks ignore each other)\n",
                        "ofd": "open file description lock, shared: conflicts\n",
                        "read lease": f"lease, shared, process {pid}{command}: {breaks}",
                        "write lease": f"lease, exclusive, process {pid}{command}: {breaks}",
                    }[kind] + note + (not_opened if kind == "write lease" else "")
                    self.assertEqual((run.returncode, run.stdout),
                                     (1 if kind == "ofd" else 0, said), (name, run.stderr))
                if lessee is not None:
                    held = fcntl.F_RDLCK if kind == "read lease" else fcntl.F_WRLCK
                    self.assertEqual(reported, f"0 {held}\n", "a lease was broken")


FLOCK = shutil.which("flock")


@unittest.skipUnless(FLOCK, "util-linux flock(1) not found")
class FlockDropIn(ScratchTest):
    """The README's table of openlock against flock(1), row by row where the
    row is a behaviour: each case runs both commands the same way, and each
    gives what the table says it gives."""

    def both(self, *args, **kwargs):
        """(flock's, openlock's) exit status for the same arguments; a
        negative status is the signal that ended the command itself."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("timeout", DEADLINE)
        return tuple(subprocess.run([*command, *args], **kwargs).returncode
                     for command in ([FLOCK], TOOL_CMD))

    def test_each_row_of_the_table(self):
        open(self.path, "w").close()
        directory = os.path.join(self.dir.name, "dir")
        os.mkdir(directory)
        # One holder of each kind: flock(2), which only flock(1) sees, and a
        # record lock, which only openlock sees.
        flock_holder = self.start([sys.executable, "-c", (
            "import fcntl, os, sys\n"
            f"fd = os.open({self.path!r}, os.O_RDONLY)\n"
            "fcntl.flock(fd, fcntl.LOCK_EX)\nprint(flush=True)\nsys.stdin.read()\n")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        flock_holder.stdout.readline()
        record_holder = self.start([sys.executable, "-c", (
            "import fcntl, os, sys\n"
            f"fd = os.open({self.path!r}, os.O_RDWR)\n"
            "fcntl.lockf(fd, fcntl.LOCK_EX)\nprint(flush=True)\nsys.stdin.read()\n")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        record_holder.stdout.readline()
        free = os.path.join(self.dir.name, "free")
        bash = dict(os.environ, SHELL="/bin/bash")
        rows = [
            # Each held lock refuses only its own kind, silently.
            ("on a conflict: status 1", ["-n", self.path, "true"], (1, 1)),
            ("-E", ["-n", "-E", "9", self.path, "true"], (9, 9)),
            ("--nonblocking", ["--nonblocking", self.path, "true"], (1, 1)),
            ("exclusive lock on a directory", [directory, "true"], (0, 66)),
            ("-o", ["-o", free, "true"], (0, 0)),
            ("-u", ["-u", free, "true"], (0, 64)),
            ("descriptor mode, on descriptor 9 open on a file", ["-n", "9"], (0, 64)),
            ("command killed by a signal", [free, "-c", "kill -TERM $$"], (143, -signal.SIGTERM)),
            ("command not found", [free, os.path.join(self.dir.name, "missing")], (69, 127)),
            ("command not executable", [free, self.path], (69, 126)),
            ("-c with SHELL=/bin/bash", [free, "-c", "[[ 1 == 1 ]]"], (0, 0)),
        ]
        # flock(1) locks the open file description, which this process shares.
        nine = os.open(os.path.join(self.dir.name, "nine"), os.O_WRONLY | os.O_CREAT)
        self.addCleanup(os.close, nine)
        for name, args, expected in rows:
            with self.subTest(name):
                env = bash if "SHELL" in name else None
                fds = {"pass_fds": (9,), "preexec_fn": lambda: os.dup2(nine, 9)} \
                    if "descriptor 9" in name else {}
                self.assertEqual(self.both(*args, env=env, stdin=subprocess.DEVNULL, **fds),
                                 expected)
        # Silent on a conflict, as flock(1) is.
        for command in ([FLOCK], TOOL_CMD):
            self.assertEqual(subprocess.run([*command, "-n", self.path, "true"],
                                            capture_output=True, timeout=DEADLINE).stderr, b"")

    def test_the_cases_util_linux_checks_its_flock_with(self):
        # Exclusive against exclusive, shared with shared, shared against
        # exclusive, -n, -w running out and -w in time, each command against
        # a holder of its own kind.
        hold = [sys.executable, "-c", "import sys; print(flush=True); sys.stdin.read()"]
        for command in ([FLOCK], TOOL_CMD):
            for held, asked, conflicts in (("-x", "-x", True), ("-s", "-s", False),
                                           ("-s", "-x", True), ("-x", "-s", True)):
                with self.subTest(command[-1], held=held, asked=asked):
                    holder = self.start([*command, held, self.path, *hold],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                    holder.stdout.readline()
                    quick = (1, 1) if conflicts else (0, 0)
                    self.assertEqual(tuple(subprocess.run(
                        [*command, *extra, asked, self.path, "true"],
                        timeout=DEADLINE).returncode for extra in (["-n"], ["-w", "0.2"])), quick)
                    if conflicts:
                        waiter = self.start([*command, "-w", str(DEADLINE), asked, self.path,
                                             "true"])
                        self.assertTrue(wait_until_blocked(waiter.pid))
                    holder.communicate(timeout=DEADLINE)
                    self.assertEqual(holder.returncode, 0)
                    if conflicts:
                        self.assertEqual(waiter.wait(DEADLINE), 0)

    def test_no_fork_runs_the_command_in_place(self):
        for command in ([FLOCK], TOOL_CMD):
            with self.subTest(command[0]):
                proc = subprocess.Popen([*command, "-F", self.path, "sh", "-c", "echo $$"],
                                        stdout=subprocess.PIPE, text=True)
                out, _ = proc.communicate(timeout=DEADLINE)
                if command is TOOL_CMD and os.environ.get("OPENLOCK_TOOL_EMULATOR"):
                    continue  # the emulator's pid is the command's
                self.assertEqual(int(out), proc.pid)

    def test_sigkill_to_the_command_line_tool(self):
        # flock(1)'s lock lives in the descriptor that the command inherits;
        # openlock's record lock dies with openlock, and the command runs on.
        for command, lock_lives_on in (([FLOCK], True), (TOOL_CMD, False)):
            with self.subTest(command[0]):
                path = os.path.join(self.dir.name, os.path.basename(command[-1]))
                # The command names itself: openlock has another child, its
                # probe, which dies with it.
                tool_proc = subprocess.Popen([*command, path, sys.executable, "-c",
                                              "import os, sys; print(os.getpid(), flush=True); "
                                              "sys.stdin.read()"],
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                child = [int(tool_proc.stdout.readline())]
                tool_proc.kill()
                tool_proc.wait()
                try:
                    fd = os.open(path, os.O_RDWR)
                    try:
                        if command is TOOL_CMD:
                            held = library_try(path, os.O_RDWR) != 0
                        else:
                            try:
                                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                                held = False
                            except BlockingIOError:
                                held = True
                    finally:
                        os.close(fd)
                    self.assertEqual(held, lock_lives_on)
                    with open(f"/proc/{child[0]}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                    self.assertNotEqual(state, "Z", "the command runs on")
                finally:
                    for pid in child:
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(pid, signal.SIGKILL)
                    tool_proc.stdout.close()
                    tool_proc.stdin.close()

    def test_self_locking_script(self):
        # flock(1)'s idiom, exec'ing itself under a lock on itself, needs the
        # script open for writing under an exclusive record lock, and a file
        # open for writing cannot be run; a shared lock, or a lock file beside
        # it, works.
        script = os.path.join(self.dir.name, "script")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n[ \"$LOCKED\" ] || LOCKED=1 exec $TOOL $MODE \"$0$SUFFIX\" \"$0\" "
                    "\"$@\"\necho locked\n")
        os.chmod(script, 0o755)
        for tool_args, mode, suffix, status in (([FLOCK], "-en", "", 0), (TOOL_CMD, "-en", "", 126),
                                                (TOOL_CMD, "-sn", "", 0),
                                                (TOOL_CMD, "-n", ".lock", 0)):
            with self.subTest(tool=tool_args[-1], mode=mode, suffix=suffix):
                env = dict(os.environ, TOOL=" ".join(tool_args), MODE=mode, SUFFIX=suffix)
                env.pop("LOCKED", None)
                run = subprocess.run([script], env=env, capture_output=True, text=True,
                                     timeout=DEADLINE)
                self.assertEqual(run.returncode, status, run.stderr)
                if status == 0:
                    self.assertEqual(run.stdout, "locked\n")
                else:
                    self.assertIn("Text file busy", run.stderr)

    def test_descriptor_idiom_and_its_rewrites(self):
        # flock(1)'s descriptor idiom, in both its forms, against the rewrite
        # that openlock(1) and the README give for each: the same status when
        # the lock is free and when it is held, and the lock held for the
        # whole of the locked part (a second taker is refused).  "$0" runs
        # again, so the rest-of-script form needs a script file.  As the tests'
        # user and, where that is root, as an ordinary user under a umask of
        # 0o077, in a folder of each user's own.
        users = [("root" if os.geteuid() == 0 else "user", None)]
        if os.geteuid() == 0:
            users.append(("nobody", lambda: (as_nobody(), os.umask(0o077))))
            os.chmod(self.dir.name, 0o755)
        for user, preexec in users:
            where = os.path.join(self.dir.name, user)
            os.mkdir(where)
            os.chmod(where, 0o777)
            with self.subTest(user=user):
                self.descriptor_idiom_in(where, preexec)

    def descriptor_idiom_in(self, where, preexec):
        lock = os.path.join(where, "app.lock")
        script = os.path.join(where, "rest-of-script")
        tool_line = " ".join(shlex.quote(a) for a in TOOL_CMD)
        flock_line = shlex.quote(FLOCK)
        probe = '$TAKER -n "$L" true; echo "held=$?"'
        block = {
            FLOCK: f'( {flock_line} -n 9 || exit 1; {probe}; exit 3 ) 9>"$L"',
            TOOL: f'{tool_line} -n "$L" sh -c \'{probe}; exit 3\'',
        }
        rest_of_script = {
            FLOCK: f'exec 9>"$L"; {flock_line} -n 9 || exit 1\n',
            TOOL: f'[ "$APP_LOCKED" ] || APP_LOCKED=1 exec {tool_line} -n "$L" "$0" "$@"\n',
        }
        hold = [sys.executable, "-c", "import sys; print(flush=True); sys.stdin.read()"]
        for command in ([FLOCK], TOOL_CMD):
            env = dict(os.environ, L=lock, TAKER=" ".join(command))
            env.pop("APP_LOCKED", None)
            for form in ("subshell", "rest of script"):
                if form == "subshell":
                    argv = ["sh", "-c", block[command[-1]]]
                else:
                    with open(script, "w") as f:
                        f.write(f"#!/bin/sh\n{rest_of_script[command[-1]]}{probe}\nexit 3\n")
                    os.chmod(script, 0o755)
                    argv = [script]
                with self.subTest(command[-1], form=form, held=False):
                    run = subprocess.run(argv, env=env, capture_output=True, text=True,
                                         timeout=DEADLINE, preexec_fn=preexec)
                    self.assertEqual((run.returncode, run.stdout), (3, "held=1\n"), run.stderr)
                    self.assertEqual(subprocess.run([*command, "-n", lock, "true"],
                                                    timeout=DEADLINE,
                                                    preexec_fn=preexec).returncode, 0,
                                     "the lock ends with the locked part")
                with self.subTest(command[-1], form=form, held=True):
                    # The holder runs as the tests do: the lock keeps any user out.
                    holder = self.start([*command, lock, *hold], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
                    holder.stdout.readline()
                    run = subprocess.run(argv, env=env, capture_output=True, text=True,
                                         timeout=DEADLINE, preexec_fn=preexec)
                    self.assertEqual((run.returncode, run.stdout), (1, ""), run.stderr)
                    holder.communicate(timeout=DEADLINE)
                    self.assertEqual(holder.returncode, 0)


COMPLETION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                          "openlock.bash-completion")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


@unittest.skipUnless(os.path.isfile(BASH_COMPLETION),
                     f"{BASH_COMPLETION} not found (Debian: bash-completion)")
class Completion(unittest.TestCase):
    """The bash completion file, under Debian's bash-completion."""

    def complete(self, line):
        script = (f'source {BASH_COMPLETION}; source "$1"; '
                  'read -ra COMP_WORDS <<< "$2"; [[ $2 == *" " ]] && COMP_WORDS+=(""); '
                  'COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$2; COMP_POINT=${#2}; '
                  '_openlock; printf "%s\\n" "${COMPREPLY[@]}"')
        run = subprocess.run(["bash", "-c", script, "bash", COMPLETION, line],
                             capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(run.returncode, 0, run.stderr)
        return set(run.stdout.split())

    def test_options_then_file_then_command(self):
        self.assertEqual(self.complete("openlock --sh"), {"--shared"})
        self.assertEqual(self.complete("openlock --no"),
                         {"--nonblock", "--nonblocking", "--no-fork", "--no-create"})
        self.assertEqual(self.complete("openlock -w "), set())  # SECONDS: nothing to offer
        self.assertIn("true", self.complete("openlock -n /tmp/f tru"))
        self.assertEqual(self.complete("openlock /tmp/f --comm"), {"--command"})


def suites():
    """The test classes with tests in them, in the order of this file."""
    loader = unittest.TestLoader()
    return [name for name, value in globals().items()
            if isinstance(value, type) and issubclass(value, unittest.TestCase)
            and loader.getTestCaseNames(value)]


if __name__ == "__main__":
    if sys.argv[1:] == ["--list-suites"]:
        print("\n".join(suites()))
        sys.exit(0)
    if not TOOL:
        sys.exit("tool_test.py: OPENLOCK_TOOL must name the openlock program")
    result = unittest.main(exit=False).result
    # unittest's own summary counts the skips; say which, and why, where a
    # reader of ctest's output will look.
    for test, reason in result.skipped:
        print(f"SKIPPED: {test.id()}: {reason}", file=sys.stderr)
    if not result.wasSuccessful() or not result.testsRun:
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIPPED_STATUS)
