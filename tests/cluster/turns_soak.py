#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Hosts taking turns at one lock, as many turns as asked, on each engine:
how many updates were lost, and whether each loss was two holders at once
(a lock fault), a stale read (a data fault) or a torn record.

    turns_soak.py [--engines glusterfs,cephfs,moosefs] [--turns N] [--hosts N]
                  [--round N] [--load] [--turn plain|unlock|fsync|child] [--cycles N]
                  [--client-option KEY=VALUE] [--strict]
                  WORKER

One process on each of HOSTS hosts (2 by default) takes turns at the
exclusive lock on one file, each turn reading the record and writing it
plus 1 (cluster_worker turns), ROUND turns a process at a time (500), until
TURNS turns (10^6 by default) are taken; each engine's cluster, with its
safe setting, is its own. Each round's history (host, pid, the times the
lock was granted and let go, the value read and written) is judged by
turn_history.py; each fault is printed with the turns around it.

--load puts the load that CI puts beside the cluster suites on the machine
for the whole run: 10^5 record locks held by one process, 3 processes
taking and dropping locks without pause, and 8 that keep CPUs busy (half
spinning, half starting processes). --turn says how each turn lets go of the
lock: by its close (plain), by F_UNLCK before the close (unlock), by its
close after an fsync of its write (fsync), or by its close in a child
process of its own, as the command holds the lock (child); by default as
ENGINES says the engine needs. --cycles N has the first host take and drop
the lock N times, alone, before each round, as the cross-host test does.
--client-option sets a client option on engines that take them (cephfs:
ceph.conf's [client]), on top of the safe setting.

Prints one line per engine: turns, lost updates, double holders, stale
reads, torn records and the time taken. Exit status 1 if any update was
lost or any fault seen, or a worker failed; on an engine whose lock was
seen to fail in every setting (NOT_DEPENDABLE: MooseFS), its faults are
counted and fail the run only with --strict.
"""
import argparse
import inspect
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cephfs_cluster  # noqa: E402
import glusterfs_cluster  # noqa: E402
import moosefs_cluster  # noqa: E402
import turn_history  # noqa: E402
from namespace_hosts import CLIENTS, ClusterError  # noqa: E402

# The engines: each a rig, the arguments that start it with its safe setting,
# and how a turn lets go of the lock there (cluster_worker turns): "plain",
# by the close; "unlock", by F_UNLCK before the close, since ceph-fuse lets
# a close's lock go only once the kernel's release of the descriptor
# reaches it, and drops with it a lock that the process took again
# meanwhile. An engine is added with one line.
ENGINES = {
    "glusterfs": (glusterfs_cluster.Cluster, dict(safe=True), "plain"),
    "cephfs": (cephfs_cluster.Cluster, dict(safe=True), "unlock"),
    "moosefs": (moosefs_cluster.Cluster, dict(safe=True), "unlock"),
}
# Engines whose lock was seen to fail in every setting (MooseFS handed one
# exclusive lock to two waiters at once): their counts are reported, and
# fail the run only with --strict.
NOT_DEPENDABLE = {"moosefs"}
TURNS = ("plain", "unlock", "fsync", "child")
ROUND_DEADLINE = 300  # seconds for one round's processes to end
PROGRESS = 10**5  # turns between the lines that tell how far a long run is

LOCK_HOLDER = """
import fcntl, os, signal, sys
signal.alarm(int(sys.argv[3]))
path, count = sys.argv[1], int(sys.argv[2])
for n in range(-(-count // 500)):
    fd = os.open(f"{path}.{n}", os.O_RDWR | os.O_CREAT, 0o600)
    for i in range(min(500, count - n * 500)):
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 2 * i)
print(count, flush=True)
signal.pause()
"""
CHURNER = """
import fcntl, os, signal, sys
signal.alarm(int(sys.argv[2]))
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
for i in range(10**9):
    fcntl.lockf(fd, fcntl.LOCK_EX, 1, i % 64)
    fcntl.lockf(fd, fcntl.LOCK_UN, 1, i % 64)
"""
SPINNER = "import signal, sys\nsignal.alarm(int(sys.argv[1]))\nwhile True: pass\n"
STARTER = ("import signal, subprocess, sys\nsignal.alarm(int(sys.argv[1]))\n"
           "while True: subprocess.run(['true'])\n")


class Load:
    """The load beside the turns; every process ends by its own alarm too,
    should this one die without stopping them."""

    def __init__(self, limit, locks=10**5, churners=3, busy=8):
        self.limit, self.locks, self.churners, self.busy = limit, locks, churners, busy
        self.procs = []

    def __enter__(self):
        self.scratch = tempfile.mkdtemp(prefix="openlock-soak-load.")
        limit = str(self.limit)
        try:
            holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER,
                                       os.path.join(self.scratch, "held"), str(self.locks), limit],
                                      stdout=subprocess.PIPE, text=True)
            self.procs.append(holder)
            if holder.stdout.readline().strip() != str(self.locks):
                raise RuntimeError(f"the holder did not take {self.locks} locks")
            for i in range(self.churners):
                self.procs.append(subprocess.Popen([sys.executable, "-c", CHURNER, os.path.join(
                    self.scratch, f"churn{i}"), limit]))
            for i in range(self.busy):
                self.procs.append(subprocess.Popen(
                    [sys.executable, "-c", SPINNER if i % 2 == 0 else STARTER, limit],
                    stdout=subprocess.DEVNULL))
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        self.procs.clear()
        subprocess.run(["rm", "-rf", self.scratch])

    def __str__(self):
        return (f"{self.locks} foreign locks, {self.churners} churners, {self.busy} busy "
                "processes")


class WorkerFailed(Exception):
    pass


def current_value(cluster, worker, path):
    done = cluster.run(CLIENTS[-1], [worker, "check", path, "1"], check=False,
                       capture_output=True, text=True)
    if done.returncode != 0:
        raise WorkerFailed(f"check: exit status {done.returncode}: {done.stderr.strip()}")
    return int(done.stdout.split()[3])


def one_round(cluster, worker, path, hosts, turns, how, cycles):
    """The verdict on one round: one process on each host taking turns."""
    if cycles:
        cluster.run(hosts[0], [worker, "cycle", path, str(cycles)], capture_output=True)
    start = current_value(cluster, worker, path)
    procs = [(host, cluster.popen(host, [worker, "turns", path, host, str(turns), how],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
             for host in hosts]
    end = time.monotonic() + ROUND_DEADLINE
    history, failures = [], []
    for n, (host, proc) in enumerate(procs):
        try:
            out, err = proc.communicate(timeout=max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            for other in hosts:  # nsenter's own end does not end them
                cluster.kill_all(other, "cluster_worker")
            for _, stuck in procs[n:]:
                stuck.communicate()
            raise WorkerFailed(f"{host}: still taking turns after {ROUND_DEADLINE} s")
        if proc.returncode != 0:
            failures.append(f"{host}: exit status {proc.returncode}: {err.strip()}")
        history += turn_history.parse(out)
    if failures:
        raise WorkerFailed("; ".join(failures))
    return turn_history.judge(history, start=start,
                              final=current_value(cluster, worker, path))


def soak(engine, worker, turns, hosts, round_turns, how, cycles, client_options):
    """(totals, the fault reports, seconds taken) for one engine."""
    rig, options, default_how = ENGINES[engine]
    how = how or default_how
    options = dict(options)
    if client_options:
        if "client_options" not in inspect.signature(rig).parameters:
            raise ClusterError(f"the {rig.name} rig takes no client options")
        options["client_options"] = client_options
    totals = dict(how=how, turns=0, lost=0, double_holders=0, stale_reads=0, torn=0)
    reports = []
    started = time.monotonic()
    with rig(**options) as cluster:
        path = cluster.path("turns")
        cluster.run(CLIENTS[0], ["touch", path])
        while totals["turns"] < turns:
            each = min(round_turns, -(-(turns - totals["turns"]) // len(hosts)))
            verdict = one_round(cluster, worker, path, hosts, each, how, cycles)
            totals["turns"] += verdict.turns
            totals["lost"] += verdict.lost
            for key in ("double_holders", "stale_reads", "torn"):
                totals[key] += len(getattr(verdict, key))
            if verdict.lost or verdict.faults:
                reports.append(f"round ending at turn {totals['turns']}: {verdict.report()}")
                print(reports[-1], flush=True)
            if totals["turns"] // PROGRESS > (totals["turns"] - verdict.turns) // PROGRESS:
                print(f"{engine}: {totals['turns']} turns, {totals['lost']} lost, "
                      f"{time.monotonic() - started:.0f} s", flush=True)
    return totals, reports, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engines", default=",".join(ENGINES),
                        help=f"comma-separated, of {', '.join(ENGINES)}")
    parser.add_argument("--turns", type=int, default=10**6)
    parser.add_argument("--hosts", type=int, default=2, choices=range(2, len(CLIENTS) + 1))
    parser.add_argument("--round", type=int, default=500, help="turns a process at a time")
    parser.add_argument("--load", action="store_true")
    parser.add_argument("--turn", choices=TURNS,
                        help="how each turn lets go: by its close (plain), by F_UNLCK before it "
                        "(unlock), by its close after an fsync (fsync), or by its close in a "
                        "process of its own (child); by default as the engine needs")
    parser.add_argument("--cycles", type=int, default=0,
                        help="lock and unlock cycles on the first host before each round")
    parser.add_argument("--client-option", action="append", default=[], metavar="KEY=VALUE")
    parser.add_argument("--strict", action="store_true",
                        help="fail on faults of engines not dependable too")
    parser.add_argument("worker")
    args = parser.parse_args()
    engines = args.engines.split(",")
    unknown = [e for e in engines if e not in ENGINES]
    if unknown:
        parser.error(f"unknown engine: {', '.join(unknown)}")
    worker = os.path.abspath(args.worker)
    if not os.access(worker, os.X_OK):
        parser.error(f"{worker}: not an executable program")
    client_options = dict(option.split("=", 1) for option in args.client_option)
    hosts = CLIENTS[:args.hosts]
    load = Load(limit=24 * 3600) if args.load else None
    if load:
        load.__enter__()
    failed = False
    try:
        print(f"{args.turns} turns per engine, 1 process on each of {len(hosts)} hosts, "
              f"{args.round} turns a process at a time"
              + (f", {args.cycles} lock cycles on {hosts[0]} before each round"
                 if args.cycles else "")
              + (f", client options {client_options}" if client_options else "")
              + f"; {load or 'no load added'}; kernel {os.uname().release}; "
              f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}", flush=True)
        for engine in engines:
            try:
                totals, reports, seconds = soak(engine, worker, args.turns, hosts, args.round,
                                                args.turn, args.cycles, client_options)
            except (ClusterError, WorkerFailed) as error:
                print(f"{engine}: FAILED: {error}", flush=True)
                failed = True
                continue
            bad = totals["lost"] or any(totals[k] for k in ("double_holders", "stale_reads",
                                                            "torn"))
            failed = failed or (bool(bad) and (args.strict or engine not in NOT_DEPENDABLE))
            print(f"{engine}: {totals['turns']} turns ({totals['how']}): {totals['lost']} lost, "
                  f"{totals['double_holders']} double holders, {totals['stale_reads']} stale "
                  f"reads, {totals['torn']} torn; "
                  f"{seconds:.0f} s ({seconds / max(totals['turns'], 1) * 1e6:.0f} µs a turn)",
                  flush=True)
    finally:
        if load:
            load.__exit__()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
