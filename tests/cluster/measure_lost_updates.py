#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How many locked updates of one counter survive on GlusterFS, by setting:
2 processes on each of 3 hosts add 1 to a record in one file, ROUNDS times
each, under openlock's exclusive lock, while a reader on another host checks
every record it reads under the shared lock.

    measure_lost_updates.py WORKER [ROUNDS]

WORKER is the cluster_worker program (build/*/tests/cluster/cluster_worker).
Prints one line per setting; the README's table comes from it.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from glusterfs_cluster import CLIENTS, SAFE_MOUNT_OPTIONS, Cluster  # noqa: E402

WORKERS = 2


def settings():
    """(label, safe volume options or GlusterFS's, mount options): the
    defaults, each half of the safe setting alone, and the whole of it."""
    return [("GlusterFS defaults", False, ("defaults",)),
            ("direct-io-mode=enable only", False, SAFE_MOUNT_OPTIONS),
            ("safe volume options only", True, ("defaults",)),
            ("both (the safe setting)", True, SAFE_MOUNT_OPTIONS)]


def run(cluster, worker, path, rounds, reader):
    counters = [cluster.popen(host, [worker, "count", path, str(WORKERS), str(rounds)],
                              stdout=subprocess.PIPE, text=True) for host in CLIENTS]
    checker = cluster.popen("c1", [worker, "check", path, str(rounds)], stdout=subprocess.PIPE,
                            text=True) if reader else None
    for proc in counters:
        proc.communicate()
    torn = checker.communicate()[0].split()[1] if checker else "-"
    final = cluster.run("c2", [worker, "check", path, "1"], capture_output=True,
                        text=True).stdout.split()[3]
    return final, torn


def main():
    worker = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    expected = len(CLIENTS) * WORKERS * rounds
    print(f"{len(CLIENTS)} hosts x {WORKERS} processes x {rounds} rounds: {expected} updates")
    for label, safe, mount_options in settings():
        with Cluster(safe=safe, mount_options=mount_options) as cluster:
            made = cluster.path("made-first")
            cluster.run("c3", ["touch", made])
            kept, torn = run(cluster, worker, made, rounds, reader=True)
            raced, _ = run(cluster, worker, cluster.path("raced"), rounds, reader=False)
        print(f"{label:30}  file made first: {kept:>5} kept, {torn} torn records read;"
              f"  hosts racing to create it: {raced:>5} kept", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
