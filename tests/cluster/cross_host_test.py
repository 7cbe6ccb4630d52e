#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""openlock between hosts that share a cluster filesystem: the lock across
hosts for every pair of access modes, the data written under it, the command,
and what each fault does to the lock (a crashed host, a host cut off, a
server restart). One suite for each filesystem; where the filesystems differ,
FACTS says how.

    cross_host_test.py [-v] SUITE...    with OPENLOCK_CLUSTER_FILESYSTEM
                                        glusterfs (the default), cephfs or
                                        moosefs

Environment: OPENLOCK_CLUSTER_WORKER (cluster_worker), OPENLOCK_TOOL (the
openlock command). Needs what the filesystem's rig (glusterfs_cluster.py,
cephfs_cluster.py, moosefs_cluster.py) needs; without it every test fails
with the reason, since these tests exist to run here.
"""
import os
import re
import select
import subprocess
import sys
import time
import unittest
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cephfs_cluster  # noqa: E402
import glusterfs_cluster  # noqa: E402
import moosefs_cluster  # noqa: E402
import turn_history  # noqa: E402
from namespace_hosts import CLIENTS  # noqa: E402

WORKER = os.environ["OPENLOCK_CLUSTER_WORKER"]
TOOL = os.environ["OPENLOCK_TOOL"]
DEADLINE = 30  # seconds before a test gives up on something that should happen

# Where the filesystems differ.
FACTS = {
    "glusterfs": SimpleNamespace(
        rig=glusterfs_cluster.Cluster,
        locks="carried between hosts (GlusterFS's locks translator)",
        magic="fuse\\.glusterfs \\(FUSE, statfs magic 0x65735546\\)",
        unsafe_mount="a mount without direct-io-mode=enable",
        # What --check says on the safe setting: its exit status, and how
        # its verdict line starts.
        checked=(0, "safe: this host's descriptors of FILE bypass the page cache"),
        keeps_every_update=True,
        # A descriptor that came from a create is page-cached, and so is
        # every later open of the file on that host while it is open.
        created_descriptor_cached=True,
        # The server learns at once that a killed client is gone.
        crash_takeover=DEADLINE,
        # The short timeouts hand the lock over in seconds; the server's own
        # add up to about 42 s.
        cut_off_takeover=DEADLINE,
        default_takeover=90,
    ),
    "cephfs": SimpleNamespace(
        rig=cephfs_cluster.Cluster,
        locks="carried between hosts (CephFS's metadata servers)",
        magic="fuse\\.ceph-fuse \\(FUSE, statfs magic 0x65735546\\)",
        unsafe_mount="ceph-fuse without fuse_disable_pagecache",
        # A close's lock goes only once the kernel's release reaches
        # ceph-fuse, with any lock the process took again meanwhile.
        checked=(1, "unsafe: this host's descriptors of FILE bypass the page cache, but "
                 "ceph-fuse lets a lock go only after the close"),
        keeps_every_update=True,
        created_descriptor_cached=False,
        # The MDS frees a client's locks once its session times out, killed
        # or cut off alike: 30 s at the least (300 s by default).
        crash_takeover=30 + DEADLINE,
        cut_off_takeover=30 + DEADLINE,
        default_takeover=300 + DEADLINE,
    ),
    "moosefs": SimpleNamespace(
        rig=moosefs_cluster.Cluster,
        locks="carried between hosts (MooseFS's master), but not dependably",
        magic="fuse \\(FUSE, statfs magic 0x65735546\\)",
        unsafe_mount="mfsmount without mfscachemode=DIRECT",
        checked=(1, "unsafe: MooseFS was seen to hand one exclusive lock to two waiting "
                 "processes at once"),
        # Whatever the setting, an update is lost now and then: the lock went
        # to two waiting processes at once, or a host that opened the file
        # while it was empty read it empty after another host's first write
        # (doc/across-machines.md). The counts are printed, not asserted.
        keeps_every_update=False,
        created_descriptor_cached=False,
        # The master frees a client's locks once it ends the client's
        # session, killed or cut off alike: 118 to 128 s after it went with
        # the shortest sustain time, a day by default.
        crash_takeover=150 + DEADLINE,
        cut_off_takeover=150 + DEADLINE,
        default_takeover=None,
    ),
}
FILESYSTEM = os.environ.get("OPENLOCK_CLUSTER_FILESYSTEM", "glusterfs")
FS = FACTS[FILESYSTEM]

ACCESS = {"O_RDONLY": "rdonly", "O_WRONLY": "wronly", "O_RDWR": "rdwr"}


def conflicts(held, asked):
    return held != "O_RDONLY" or asked != "O_RDONLY"


class Locker:
    """cluster_worker lock, on a host: a process that asks for the lock and,
    once it holds it, does what it is told."""

    def __init__(self, cluster, host, path, access, wait=True):
        self.proc = cluster.popen(host, [WORKER, "lock", path, ACCESS[access],
                                         "wait" if wait else "nowait"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.pid = int(self.proc.stdout.readline().split()[1])  # as its host numbers it

    def outcome(self, timeout=DEADLINE):
        """'held', 'refused ERRNO', or None while it still waits."""
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().strip() if ready else None

    def send(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()

    def reply(self):
        return self.proc.stdout.readline().strip()

    def do(self, word):
        self.send(word)
        return self.reply()

    def finish(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except BrokenPipeError:  # the input a process that ended did not read
                pass


class ClusterTest(unittest.TestCase):
    cluster = None

    def locker(self, host, path, access, wait=True):
        locker = Locker(self.cluster, host, path, access, wait)
        self.addCleanup(locker.finish)
        return locker

    def held_by(self, host, path, access="O_RDWR"):
        holder = self.locker(host, path, access)
        self.assertEqual(holder.outcome(), "held")
        return holder

    def make(self, name):
        """A file on the volume, made before any host races to create it."""
        path = self.cluster.path(name)
        self.cluster.run("c1", ["touch", path])
        return path

    def tool(self, host, *args):
        return self.cluster.run(host, [TOOL, *args], check=False, capture_output=True, text=True)

    def until_status(self, host, status, *args):
        """Runs the command on host until it exits with status, as it does once
        the host is back on the volume."""
        end = time.monotonic() + DEADLINE
        while (run := self.tool(host, *args)).returncode != status:
            self.assertLess(time.monotonic(), end, f"{host} is not back on the volume: "
                                                   f"{run.returncode} {run.stderr}")
            time.sleep(0.1)

    def until_refused(self, host, path):
        self.until_status(host, 9, "-n", "-E", "9", path, "true")

    def assert_every_update_kept(self, kept, expected):
        if FS.keeps_every_update:
            self.assertEqual(kept, expected)
        else:
            print(f"\n{FILESYSTEM}: {self._testMethodName}: {kept} of {expected} updates kept "
                  "(the lock is not dependable there)", file=sys.stderr)
            self.assertLessEqual(int(kept), int(expected))


class AcrossHosts(ClusterTest):
    """One cluster, with the options that keep data safe, for all of these."""

    @classmethod
    def setUpClass(cls):
        cls.cluster = FS.rig(prompt=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def test_nonblocking_request_from_another_host(self):
        path = self.make("nonblocking")
        for held in ACCESS:
            for asked in ACCESS:
                with self.subTest(held=held, asked=asked):
                    holder = self.held_by("c1", path, held)
                    other = self.locker("c2", path, asked, wait=False)
                    self.assertEqual(other.outcome(),
                                     "refused EAGAIN" if conflicts(held, asked) else "held")
                    other.finish()
                    holder.finish()

    def test_waiting_request_from_another_host(self):
        path = self.make("waiting")
        for held in ACCESS:
            for asked in ACCESS:
                with self.subTest(held=held, asked=asked):
                    holder = self.held_by("c1", path, held)
                    waiter = self.locker("c2", path, asked)
                    if conflicts(held, asked):
                        self.assertTrue(self.cluster.wait_until_blocked(waiter.pid),
                                        "the server holds no waiting request of the waiter")
                        self.assertIsNone(waiter.outcome(timeout=0), "granted while held")
                        holder.finish()
                    self.assertEqual(waiter.outcome(), "held")
                    waiter.finish()
                    holder.finish()

    def test_no_update_lost_and_no_torn_record(self):
        # Each host's processes add 1 to a record under the lock; readers on
        # other hosts check each record they read whole. The file is made
        # first, or all hosts race to create it as cluster_worker does.
        workers, rounds = 3, 200
        for made_first in (True, False):
            with self.subTest(made_first=made_first):
                path = self.make("counter") if made_first else self.cluster.path("raced")
                counters = [self.cluster.popen(host, [WORKER, "count", path, str(workers),
                                                      str(rounds)],
                                               stdout=subprocess.PIPE, text=True)
                            for host in CLIENTS]
                readers = [self.cluster.popen(host, [WORKER, "check", path, str(rounds)],
                                              stdout=subprocess.PIPE, text=True)
                           for host in ("c2", "c3")] if made_first else []
                for proc in counters + readers:
                    out, _ = proc.communicate(timeout=120)
                    self.assertEqual(proc.returncode, 0, out)
                    if FS.keeps_every_update:
                        self.assertRegex(out, r"^(torn-workers 0 |torn 0 )")
                    elif not re.match(r"^(torn-workers 0 |torn 0 )", out):
                        # One lock handed to two at once lets a reader see a
                        # record half written.
                        print(f"\n{FILESYSTEM}: {self._testMethodName}: {out.strip()} (the "
                              "lock is not dependable there)", file=sys.stderr)
                final = self.cluster.run("c3", [WORKER, "check", path, "1"],
                                         capture_output=True, text=True).stdout
                self.assert_every_update_kept(final.split()[3],
                                              str(len(CLIENTS) * workers * rounds))

    def test_two_hosts_taking_turns_never_stall(self):
        # One process on each of two hosts hands the lock to the other, turn
        # after turn, each reading and writing the record under it. A client
        # that stalls with the lock in hand (ceph-fuse's object cache did,
        # within a few thousand turns) keeps both hosts stuck until the
        # deadline, which is far beyond what the turns take. Each turn's
        # history tells a lost update's cause: two holders at once, or a
        # read of an older value than the last written under the lock. Each
        # turn unlocks before its close: ceph-fuse lets a close's lock go
        # only later, and with it the lock that the process took again
        # meanwhile, which under load let two hosts hold it at once about 4
        # times in 10^5 turns (doc/across-machines.md).
        path = self.make("turns")
        trials, turns = 12, 500
        history = []
        for trial in range(trials):
            self.cluster.run("c1", [WORKER, "cycle", path, "1000"], capture_output=True)
            procs = [self.cluster.popen(host, [WORKER, "turns", path, host, str(turns), "unlock"],
                                        stdout=subprocess.PIPE, text=True)
                     for host in ("c1", "c2")]
            for proc in procs:
                try:
                    out, _ = proc.communicate(timeout=4 * DEADLINE)
                except subprocess.TimeoutExpired:
                    waiting = self.cluster.waiting_pids()
                    for host in ("c1", "c2"):  # nsenter's own end does not end them
                        self.cluster.kill_all(host, "cluster_worker")
                    for stuck in procs:
                        stuck.communicate()
                    self.fail(f"trial {trial}: still taking turns after {4 * DEADLINE} s; "
                              f"waiting lock requests of pids {waiting}")
                self.assertEqual(proc.returncode, 0, out[-400:])
                history += turn_history.parse(out)
        final = self.cluster.run("c2", [WORKER, "check", path, "1"], capture_output=True,
                                 text=True).stdout
        verdict = turn_history.judge(history, start=0, final=int(final.split()[3]))
        self.assertEqual(verdict.turns, 2 * trials * turns)
        if FS.keeps_every_update:
            self.assertFalse(verdict.lost or verdict.faults, verdict.report())
        else:
            print(f"\n{FILESYSTEM}: {self._testMethodName}: {verdict.report()} "
                  "(the lock is not dependable there)", file=sys.stderr)

    def test_command_racing_to_create_keeps_every_update(self):
        # Each host's processes add 1 to a number in FILE, each time under
        # the command's lock, as a shell script would, and all hosts race to
        # create FILE.  The command holds no descriptor that came from the
        # create, which would have made the host's opens of FILE page-cached.
        workers, rounds = 2, 40
        path = self.cluster.path("raced-by-the-command")
        increment = 'n=$(cat "$0"); echo $((${n:-0} + 1)) | dd of="$0" conv=notrunc status=none'
        script = ('read go; for w in $(seq "$1"); do (for r in $(seq "$2"); do '
                  '"$3" "$0" sh -c "$4" "$0" || echo failed $?; done) & done; wait')
        hosts = [self.cluster.popen(host, ["sh", "-c", script, path, str(workers), str(rounds),
                                           TOOL, increment],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                 for host in CLIENTS]
        for proc in hosts:  # all at once, as near as can be
            proc.stdin.write("go\n")
            proc.stdin.flush()
        for proc in hosts:
            out, _ = proc.communicate(timeout=120)
            self.assertEqual((proc.returncode, out), (0, ""))
        kept = self.cluster.run("c3", ["cat", path], capture_output=True, text=True).stdout
        expected = len(CLIENTS) * workers * rounds
        print(f"\n{self._testMethodName}: {kept.strip()} of {expected} updates kept",
              file=sys.stderr)
        self.assertRegex(kept, "^[0-9]+\n$")
        self.assert_every_update_kept(kept.strip(), str(expected))

    def test_check_on_the_safe_setting(self):
        path = self.make("checked")
        status, verdict = FS.checked
        run = self.tool("c1", "--check", path)
        self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        lines = run.stdout.splitlines()
        self.assertRegex(lines[0], f"^{path}: filesystem: {FS.magic}$")
        self.assertEqual(lines[1], f"{path}: locks: {FS.locks}")
        self.assertTrue(lines[2].startswith(f"{path}: {verdict}"), lines[2])
        # On GlusterFS a descriptor that came from a create makes the host's
        # other opens of the file page-cached while it is open; other hosts'
        # stay direct.
        created = self.cluster.path("created-by-its-holder")
        self.held_by("c1", created)
        self.assertEqual(self.tool("c1", "--check", created).returncode,
                         1 if FS.created_descriptor_cached else status)
        self.assertEqual(self.tool("c2", "--check", created).returncode, status)

    def test_command_on_two_hosts(self):
        path = self.make("command")
        holder = self.cluster.popen("c1", [TOOL, path, "-c", "echo held; read line"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "held\n")

        self.assertEqual(self.tool("c2", "-n", path, "true").returncode, 1)
        refused = self.tool("c2", "-v", "-n", path, "true")
        self.assertEqual(refused.returncode, 1, refused.stderr)
        # The pid that the filesystem reports is not named as this host's.
        self.assertRegex(refused.stderr, r"^openlock: .*: locked (\(exclusive\); the holder cannot"
                                         r" be named|by process \d+ \(exclusive\) as the FUSE "
                                         r"filesystem numbers it, which may be a process of "
                                         r"another host)\n$")
        self.assertEqual(self.tool("c2", "-n", "-E", "9", path, "true").returncode, 9)
        query = self.tool("c3", "--query", path)
        self.assertEqual(query.returncode, 1, query.stderr)
        self.assertRegex(query.stdout, r"^.*: locked (\(exclusive\); the holder cannot be named|by "
                                       r"process \d+ \(exclusive\) as the FUSE filesystem numbers "
                                       r"it, which may be a process of another host): conflicts\n$")

        holder.communicate("go\n", timeout=DEADLINE)
        self.assertEqual(holder.returncode, 0)
        self.assertEqual(self.tool("c2", "-n", path, "true").returncode, 0)
        self.assertEqual(self.tool("c3", "--query", path).stdout, f"{path}: not locked\n")


class CheckUnsafeMount(ClusterTest):
    """The filesystem mounted without what keeps data safe between hosts."""

    def setUp(self):
        self.cluster = FS.rig(safe=False).start()
        self.addCleanup(self.cluster.stop)

    def test_check_says_unsafe(self):
        path = self.make("checked")
        for host in CLIENTS:
            with self.subTest(host=host):
                run = self.tool(host, "--check", path)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn(f"{path}: unsafe: this host's descriptors of FILE use the page "
                              f"cache: {FS.unsafe_mount}", run.stdout)


class Faults(ClusterTest):
    """Each fault on a cluster of its own, with the short timeouts. The
    figures they print are the README's."""

    def setUp(self):
        self.cluster = FS.rig(prompt=True).start()
        self.addCleanup(self.cluster.stop)
        self.path = self.make("lock")
        self.holder = self.held_by("c1", self.path)
        self.waiter = self.locker("c2", self.path, "O_RDWR")
        self.assertTrue(self.cluster.wait_until_blocked(self.waiter.pid))

    def report(self, what, seconds):
        print(f"\n{FILESYSTEM}: {type(self).__name__}.{self._testMethodName}: {what} after "
              f"{seconds:.1f} s", file=sys.stderr)

    def takeover(self, fault, deadline=DEADLINE):
        start = time.monotonic()
        fault()
        outcome = self.waiter.outcome(timeout=deadline)
        return outcome, time.monotonic() - start

    def test_killed_holder_process_frees_the_lock(self):
        # Its descriptors closed by the kernel: the client lets the lock go.
        outcome, seconds = self.takeover(
            lambda: self.cluster.run("c1", ["kill", "-KILL", str(self.holder.pid)]))
        self.assertEqual(outcome, "held")
        self.report("a waiter on another host got the lock", seconds)
        self.assertEqual(self.waiter.do("relock"), "ok")

    def test_crashed_holder_host_frees_the_lock(self):
        ended = None
        if FILESYSTEM == "moosefs":
            # mfsmount ended by SIGTERM unmounts and leaves its session to
            # the master as a killed one does, and the session's locks with
            # it: both hand over once the master ends the sessions, which
            # went within a second of each other, at the same moment.
            path = self.make("lock-of-an-ended-client")
            ended = SimpleNamespace(holder=self.held_by("c3", path),
                                    waiter=self.locker("c2", path, "O_RDWR"))
            self.assertTrue(self.cluster.wait_until_blocked(ended.waiter.pid))

        def crash():
            self.cluster.crash_client("c1")
            if ended:
                self.cluster.end_client("c3")
                self.assertEqual(ended.holder.do("write"), "ENOTCONN")
                self.assertEqual(self.tool("c2", "-n", "-E", "9", path, "true").returncode, 9)

        outcome, seconds = self.takeover(crash, FS.crash_takeover)
        self.assertEqual(outcome, "held")
        self.report("a waiter on another host got the lock", seconds)
        self.assertEqual(self.waiter.do("relock"), "ok")
        if ended:
            self.assertEqual(ended.waiter.outcome(), "held")
            self.report("the lock of a holder whose mfsmount was ended (SIGTERM) passed on too",
                        seconds)

    def test_cut_off_holder_loses_the_lock_and_knows_it(self):
        def cut_off_while_writing():
            self.cluster.cut_off("c1")
            if FILESYSTEM == "cephfs":
                self.holder.send("write")  # waits for the cut-off server

        outcome, seconds = self.takeover(cut_off_while_writing, FS.cut_off_takeover)
        self.assertEqual(outcome, "held", "the waiter never got the lock")
        self.report("a waiter on another host got the lock", seconds)
        if FILESYSTEM == "glusterfs":
            # The holder's descriptor is dead (ENOTCONN for the call that finds
            # the server gone), and stays so once its host is back: it can
            # neither write under a lock it no longer has nor take it back.
            for word in ("read", "write", "relock"):
                self.assertIn(self.holder.do(word), ("ENOTCONN", "EBADFD"), word)
            self.cluster.reconnect("c1")
            self.until_refused("c1", self.path)
            for word in ("read", "write", "relock"):
                self.assertEqual(self.holder.do(word), "EBADFD", word)
        elif FILESYSTEM == "moosefs":
            # The master ended the holder's session, and its locks with it.
            # Once back, mfsmount opens a new session, in which the old
            # descriptor reads and writes as before: only asking for the lock
            # again tells that it is gone. The write is taken while another
            # host holds the lock; pushed out, it landed in the file (then a
            # lock request fails with EBADF), or fsync failed with EIO (then
            # every call does, close too, and the write is gone), in five
            # runs of nine and four.
            self.cluster.reconnect("c1")
            for word in ("read", "write"):
                self.assertEqual(self.holder.do(word), "ok", word)
            synced = self.holder.do("fsync")
            self.assertIn(synced, ("ok", "EIO"))
            landed = self.cluster.run("c3", ["cat", self.path], capture_output=True,
                                      text=True).stdout
            self.report(f"once back, fsync of a write made without the lock said {synced}, "
                        f"the file holding {landed!r},", 0)
            self.assertEqual(landed, "written\n" if synced == "ok" else "")
            self.assertEqual(self.holder.do("relock"), "EBADF" if synced == "ok" else "EIO")
            self.assertEqual(self.holder.do("close"), synced)
        else:
            # The MDS evicted the holder's client and blocklisted it: once
            # back, every call on the old descriptor fails with EIO, except
            # fsync and close, which say nothing of the lost lock; the mount
            # opens nothing more until it is made again. The write made
            # while it was cut off waited, fails once it is back, and never
            # reaches the file.
            self.cluster.reconnect("c1")
            self.assertEqual(self.holder.reply(), "EIO")
            self.assertEqual(self.cluster.run("c3", ["cat", self.path], capture_output=True,
                                              text=True).stdout, "")
            for word in ("read", "write", "relock"):
                self.assertEqual(self.holder.do(word), "EIO", word)
            self.assertEqual(self.holder.do("fsync"), "ok")
            # The client learns that it is blocklisted once its connections
            # to the server retry, and a dropped TCP connection backs off as
            # long again as the drop lasted, up to the kernel's 120 s: a new
            # open meanwhile waits.
            start = time.monotonic()
            refused = self.cluster.run("c1", ["cat", self.path], check=False,
                                       capture_output=True, text=True,
                                       timeout=min(seconds, 120) + DEADLINE)
            self.report("a new open on the holder's host was refused", time.monotonic() - start)
            self.assertEqual(refused.stderr, f"cat: {self.path}: Cannot send after transport "
                             "endpoint shutdown\n")
            self.assertEqual(self.holder.do("close"), "ok")
        self.assertEqual(self.waiter.do("relock"), "ok")

    def test_server_restart(self):
        if FILESYSTEM == "moosefs":
            # The master keeps its locks in its change log: the one that
            # starts again after a kill has them, and the waiting request,
            # which mfsmount sends again.
            outcome, seconds = self.takeover(self.cluster.restart_server, deadline=0)
            self.assertIsNone(outcome)
            self.report("the master was back, the lock kept,", seconds)
            self.assertEqual(self.holder.do("write"), "ok")
            self.assertEqual(self.tool("c3", "-n", "-E", "9", self.path, "true").returncode, 9)
            self.assertTrue(self.cluster.wait_until_blocked(self.waiter.pid))
            self.holder.finish()
            self.assertEqual(self.waiter.outcome(), "held")
        elif FILESYSTEM == "glusterfs":
            # The brick forgets its locks: the waiting call fails, the
            # holder's descriptor is dead, and the lock is free.
            outcome, seconds = self.takeover(self.cluster.restart_server)
            self.assertEqual(outcome, "refused ENOTCONN")
            self.report("the waiting call failed", seconds)
            self.assertEqual(self.holder.do("write"), "EBADFD")
            self.until_status("c3", 0, "-n", self.path, "true")
            self.assertEqual(self.holder.do("write"), "EBADFD")
        else:
            # The MDS that takes over rebuilds the locks from its clients:
            # the holder keeps its lock, the waiter waits on.
            outcome, seconds = self.takeover(self.cluster.restart_server, deadline=0)
            self.assertIsNone(outcome)
            self.report("the MDS was active again, the lock kept,", seconds)
            self.assertTrue(self.cluster.wait_until_blocked(self.waiter.pid))
            self.assertEqual(self.holder.do("write"), "ok")
            self.assertEqual(self.tool("c3", "-n", "-E", "9", self.path, "true").returncode, 9)
            self.holder.finish()
            self.assertEqual(self.waiter.outcome(), "held")


class FaultsWithDefaults(ClusterTest):
    """The cut-off with the filesystem's own timeouts. On GlusterFS the
    cut-off holder's descriptor comes back to life without its lock, so two
    hosts hold it at once; on MooseFS the holder keeps its lock for a day."""

    def setUp(self):
        self.cluster = FS.rig(safe=False).start()
        self.addCleanup(self.cluster.stop)

    def test_cut_off_holder_after_the_default_timeouts(self):
        path = self.make("lock")
        holder = self.held_by("c1", path)
        waiter = self.locker("c2", path, "O_RDWR")
        self.assertTrue(self.cluster.wait_until_blocked(waiter.pid))
        start = time.monotonic()
        self.cluster.cut_off("c1")
        if FILESYSTEM == "moosefs":
            # The master keeps a session that lost its client, and the
            # client's locks, for SESSION_SUSTAIN_TIME, a day by default: the
            # holder's host, back on it, holds the lock as before.
            address = f"{moosefs_cluster.SUBNET}.11"
            self.cluster.until(lambda: address not in self.cluster.sessions(),
                               "the master to lose c1's session", FS.crash_takeover)
            self.assertIsNone(waiter.outcome(timeout=0), "the lock passed on")
            self.cluster.reconnect("c1")
            self.cluster.until(lambda: address in self.cluster.sessions(),
                               "c1 to be back on the master")
            print(f"\n{FILESYSTEM}: {self._testMethodName}: c1 back on the master after "
                  f"{time.monotonic() - start:.1f} s, the lock kept", file=sys.stderr)
            for word in ("relock", "write"):
                self.assertEqual(holder.do(word), "ok", word)
            self.assertEqual(self.tool("c3", "-n", "-E", "9", path, "true").returncode, 9)
            self.assertIsNone(waiter.outcome(timeout=0), "the lock passed on")
            holder.finish()
            self.assertEqual(waiter.outcome(), "held")
            return
        if FILESYSTEM == "glusterfs":
            # Write-behind takes a write with nothing to send it to.
            self.assertEqual(holder.do("write"), "ok")
        self.assertEqual(waiter.outcome(timeout=FS.default_takeover), "held")
        print(f"\n{FILESYSTEM}: {self._testMethodName}: a waiter on another host got the lock "
              f"after {time.monotonic() - start:.1f} s", file=sys.stderr)
        self.cluster.reconnect("c1")
        if FILESYSTEM == "glusterfs":
            self.until_refused("c1", path)
            end = time.monotonic() + DEADLINE
            while holder.do("write") != "ok" and time.monotonic() < end:
                time.sleep(0.1)
            self.assertEqual(holder.do("write"), "ok", "the old holder's descriptor stayed dead")
            self.assertEqual(holder.do("relock"), "EAGAIN")  # only asking again tells it
        else:
            self.assertEqual(holder.do("write"), "EIO")
        self.assertEqual(waiter.do("relock"), "ok")


if __name__ == "__main__":
    unittest.main()
