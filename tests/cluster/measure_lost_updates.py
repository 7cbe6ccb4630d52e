#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How many locked updates survive on GlusterFS, CephFS and MooseFS, by setting. Each
setting gets a cluster of its own, and three measures on it:

- file made first: 2 processes on each of 3 hosts add 1 to a record in one
  file, ROUNDS times each, under openlock's exclusive lock, while a reader on
  c1 checks every record it reads under the shared lock (torn records); the
  processes' history (cluster_worker turns, judged by turn_history.py) tells
  whether each lost update was two holders at once or a stale read (each
  unlocks before its close, which ceph-fuse needs: doc/across-machines.md);
- hosts racing to create it: the same, on a file that no host made first;
- the command, hosts racing to create FILE: 2 processes on each of 3 hosts
  run, COMMAND_ROUNDS times each,
      openlock FILE sh -c 'n=$(cat "$0"); echo $((${n:-0} + 1)) \\
          | dd of="$0" conv=notrunc status=none' FILE

    measure_lost_updates.py [--filesystem glusterfs|cephfs|moosefs] [--tool OPENLOCK]
                            [--command-rounds N] WORKER [ROUNDS]

WORKER is the cluster_worker program (build/*/tests/cluster/cluster_worker);
OPENLOCK is the command, by default tools/openlock of the same build. Every
filesystem unless --filesystem names one. Prints one line per setting, and
how long its cluster took; the table of settings in doc/across-machines.md
comes from it. A worker that fails, or does not end within DEADLINE, is
reported as a failure with what it printed, not as lost updates, and makes
the exit status 1.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cephfs_cluster  # noqa: E402
import glusterfs_cluster  # noqa: E402
import moosefs_cluster  # noqa: E402
import turn_history  # noqa: E402
from namespace_hosts import CLIENTS, ClusterError  # noqa: E402

WORKERS = 2  # processes on each host
DEADLINE = 600  # seconds for one measure's processes to end

# (label, the rig's arguments) for each filesystem: its defaults, each part
# of the safe setting alone, and the safe setting.
SETTINGS = {
    "glusterfs": (glusterfs_cluster.Cluster, [
        ("defaults", dict(safe=False)),
        ("direct-io-mode=enable only",
         dict(safe=False, mount_options=glusterfs_cluster.SAFE_MOUNT_OPTIONS)),
        ("safe volume options only", dict(safe=True, mount_options=("defaults",))),
        ("both (the safe setting)", dict(safe=True)),
    ]),
    "cephfs": (cephfs_cluster.Cluster, [
        ("defaults", dict(safe=False)),
        ("client oc = false only", dict(safe=False, client_options={"client oc": "false"})),
        ("fuse disable pagecache only",
         dict(safe=False, client_options={"fuse disable pagecache": "true"})),
        ("both (the safe setting)", dict(safe=True)),
    ]),
    "moosefs": (moosefs_cluster.Cluster, [
        ("defaults (mfscachemode=AUTO)", dict(safe=False)),
        ("mfscachemode=YES", dict(safe=False, mount_options=("mfscachemode=YES",))),
        ("mfscachemode=NO", dict(safe=False, mount_options=("mfscachemode=NO",))),
        ("mfscachemode=DIRECT (the safe setting)", dict(safe=True)),
    ]),
}

INCREMENT = 'n=$(cat "$0"); echo $((${n:-0} + 1)) | dd of="$0" conv=notrunc status=none'
# One host's share of the command's measure: once a line comes on stdin,
# $1 loops side by side, each running `$3 $4 sh -c "$5" $4` $2 times. It
# prints nothing unless a run fails.
COMMAND_LOOPS = ('read start; w=0; while [ "$w" -lt "$1" ]; do w=$((w + 1)); '
                 '(r=0; while [ "$r" -lt "$2" ]; do r=$((r + 1)); '
                 '"$3" "$4" sh -c "$5" "$4" || echo "run $r: exit status $?"; done) & '
                 'done; wait')


class Failed(Exception):
    """A worker failed; the message says where and what it printed."""


class Stuck(Failed):
    """A worker did not end in time; the cluster was stopped to end it."""


def said(out, err):
    text = " ".join(f"{out or ''} {err or ''}".split())
    return text[-400:] if text else "(it printed nothing)"


def finish(cluster, procs, quiet=False):
    """The standard outputs of procs, (host, what, Popen) triples, once all
    have ended. Raises Failed for those that exited with a status other than
    0 (or, if quiet, printed anything), and Stuck once DEADLINE passes."""
    end = time.monotonic() + DEADLINE
    outs, failures = [], []
    for n, (host, what, proc) in enumerate(procs):
        try:
            out, err = proc.communicate(timeout=max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            cluster.stop()  # ends every process on the hosts
            for _, _, other in procs[n:]:
                other.communicate(timeout=30)
            raise Stuck(f"{host}: {what}: still running after {DEADLINE} s")
        if proc.returncode != 0 or (quiet and (out or err)):
            failures.append(f"{host}: {what}: exit status {proc.returncode}: {said(out, err)}")
        outs.append(out)
    if failures:
        raise Failed("; ".join(failures))
    return outs


def final_count(cluster, worker, path):
    done = cluster.run("c2", [worker, "check", path, "1"], check=False, capture_output=True,
                       text=True)
    if done.returncode != 0:
        raise Failed(f"c2: check: exit status {done.returncode}: "
                     f"{said(done.stdout, done.stderr)}")
    return int(done.stdout.split()[3])


def counters(cluster, worker, path, rounds, reader):
    """(updates kept, torn records the reader read, the verdict on the
    counters' history: turn_history.judge)."""
    pipes = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    procs = [(host, "turns", cluster.popen(host, [worker, "turns", path, host, str(rounds),
                                                  "unlock"], **pipes))
             for host in CLIENTS for _ in range(WORKERS)]
    if reader:
        procs.append(("c1", "check", cluster.popen("c1", [worker, "check", path, str(rounds)],
                                                   **pipes)))
    outs = finish(cluster, procs)
    history = [turn for out in outs[:len(CLIENTS) * WORKERS] for turn in turn_history.parse(out)]
    torn_read = int(outs[-1].split()[1]) if reader else None
    kept = final_count(cluster, worker, path)
    return kept, torn_read, turn_history.judge(history, start=0, final=kept)


def causes(verdict):
    """What the history says of the updates lost, for a cell."""
    found = [f"{len(faults)} {what}" for faults, what in (
        (verdict.double_holders, "double holders"), (verdict.stale_reads, "stale reads"),
        (verdict.torn, "torn records read by the counters")) if faults]
    return f" ({', '.join(found)})" if found else ""


def command(cluster, tool, path, rounds):
    """Updates kept by the command, with the hosts racing to create path."""
    procs = [(host, "the command", cluster.popen(
        host, ["sh", "-c", COMMAND_LOOPS, "sh", str(WORKERS), str(rounds), tool, path,
               INCREMENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)) for host in CLIENTS]
    for _, _, proc in procs:  # every host starts at once, as near as can be
        proc.stdin.write("start\n")
        proc.stdin.flush()
    finish(cluster, procs, quiet=True)
    done = cluster.run("c3", ["cat", path], check=False, capture_output=True, text=True)
    if done.returncode != 0 or not done.stdout.strip().isdigit():
        raise Failed(f"c3: cat: exit status {done.returncode}: {said(done.stdout, done.stderr)}")
    return int(done.stdout)


def run_setting(rig, options, worker, tool, rounds, command_rounds):
    """{measure: its cell}, and the failures, for one setting on a cluster of
    its own."""
    expected = len(CLIENTS) * WORKERS * rounds
    cells = dict.fromkeys(("made first", "racing", "command"), "not run")
    failures = []

    def made_first(cluster):
        path = cluster.path("made-first")
        done = cluster.run("c3", ["touch", path], check=False, capture_output=True, text=True)
        if done.returncode != 0:
            raise Failed(f"c3: touch: exit status {done.returncode}: {done.stderr.strip()}")
        kept, torn_read, verdict = counters(cluster, worker, path, rounds, True)
        return f"{kept:>5}/{expected} kept{causes(verdict)}, {torn_read} torn records read"

    def racing(cluster):
        kept, _, verdict = counters(cluster, worker, cluster.path("raced"), rounds, False)
        return f"{kept:>5}/{expected}{causes(verdict)}"

    def by_command(cluster):
        kept = command(cluster, tool, cluster.path("raced-by-the-command"), command_rounds)
        return f"{kept:>4}/{len(CLIENTS) * WORKERS * command_rounds}"

    try:
        with rig(**options) as cluster:
            for key, step in (("made first", made_first), ("racing", racing),
                              ("command", by_command)):
                try:
                    cells[key] = step(cluster)
                except Stuck as stuck:
                    cells[key] = "FAILED"
                    failures.append(f"{key}: {stuck}")
                    break
                except (Failed, subprocess.TimeoutExpired) as failure:
                    cells[key] = "FAILED"
                    failures.append(f"{key}: {failure}")
    except ClusterError as error:
        failures.append(f"the cluster: {error}")
    return cells, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--filesystem", choices=sorted(SETTINGS))
    parser.add_argument("--tool", help="the openlock command")
    parser.add_argument("--command-rounds", type=int, default=40)
    parser.add_argument("worker")
    parser.add_argument("rounds", type=int, nargs="?", default=300)
    args = parser.parse_args()
    worker = os.path.abspath(args.worker)
    build = os.path.dirname(os.path.dirname(os.path.dirname(worker)))
    tool = os.path.abspath(args.tool or os.path.join(build, "tools", "openlock"))
    for program in (worker, tool):
        if not os.access(program, os.X_OK):
            sys.exit(f"measure_lost_updates.py: {program}: not an executable program")
    expected = len(CLIENTS) * WORKERS * args.rounds
    by_command = len(CLIENTS) * WORKERS * args.command_rounds
    print(f"{len(CLIENTS)} hosts x {WORKERS} processes x {args.rounds} rounds: {expected} "
          f"updates; the command: {len(CLIENTS)} hosts x {WORKERS} processes x "
          f"{args.command_rounds} rounds: {by_command} updates", flush=True)
    failed = False
    for filesystem in [args.filesystem] if args.filesystem else ["glusterfs", "cephfs", "moosefs"]:
        rig, settings = SETTINGS[filesystem]
        for label, options in settings:
            start = time.monotonic()
            cells, failures = run_setting(rig, options, worker, tool, args.rounds,
                                          args.command_rounds)
            failed = failed or bool(failures)
            print(f"{rig.name:9}  {label:41}  made first: {cells['made first']};  racing: "
                  f"{cells['racing']};  command racing: {cells['command']}  "
                  f"({time.monotonic() - start:.0f} s)", flush=True)
            for failure in failures:
                print(f"    {failure}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
