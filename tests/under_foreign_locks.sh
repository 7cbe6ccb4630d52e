#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The command's suites (ctest -R '^tool': tool.*, tool_as_user.*), run RUNS
# times, AT_ONCE of the runs side by side, while another process holds LOCKS
# record locks and CHURNERS more take and drop locks as fast as they can: a
# suite that waits on what the kernel shows of its own processes, and reads
# /proc/locks only in a PID namespace of its own, passes each time.  Each
# run's time and result is printed; any failure fails the stage.  The rest of the suite can be asked
# for through CTEST_ARGS, but the real filesystems' cases read the whole
# machine's /proc/locks by design (--query on mounts of their own), each read
# a walk of the LOCKS entries.
#
# usage: tests/under_foreign_locks.sh [BUILD_DIR]   (default build/dev)
# environment: RUNS (5), AT_ONCE (2; 1 runs them one after another), LOCKS
# (100000), CHURNERS (3), CTEST_ARGS (what each run's ctest is given besides
# -LE install: -R ^tool -j4 --timeout 300 by default, so that two runs side
# by side run 8 tests at a time, as one run at -j8 did; e.g. "-j4 --timeout
# 300" for the whole suite)
set -euo pipefail
build=${1:-build/dev}
runs=${RUNS:-5}
locks=${LOCKS:-100000}
churners=${CHURNERS:-3}
[ -f "$build/CTestTestfile.cmake" ] || { echo "no build in $build: build it first"; exit 1; }

set_up_start=$EPOCHREALTIME
scratch=$(mktemp -d "${TMPDIR:-/tmp}/openlock-foreign-locks.XXXXXX")
pids=()
stop_load() {
  # Each load process by its own pid, then its exit reaped; a signal that
  # comes meanwhile (a second ^C) must not cut this short.
  trap '' INT TERM
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap stop_load EXIT
trap 'exit 1' INT TERM

# The load ends itself after this long in any case, should this script die
# without its trap.
limit=$((runs * 600))

# One process holds $locks record locks: single bytes with a gap between, so
# that the kernel keeps each apart, 500 to a file (a file's locks are one
# list, which each new lock walks).  It says how many once it holds them all.
# Its threads take them side by side, each on files of its own: every read
# of /proc/locks elsewhere on the machine holds off every lock call until it
# ends, and takes longer the more of these locks there are, so that one
# thread alone, taking one lock between two such reads, could still be
# taking them minutes later on a busy machine.  The locks are the process's,
# whichever thread took them.  Its count comes through a FIFO, read as soon
# as it is written (or at once if the holder dies first).
mkfifo "$scratch/holder.fifo"
python3 - "$scratch/held" "$locks" "$limit" >"$scratch/holder.fifo" <<'EOF' &
import fcntl, os, signal, sys, threading
path, count, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
signal.alarm(limit)
per_file, workers = 500, 8
files = -(-count // per_file)
fds = [os.open(f"{path}.{n}", os.O_RDWR | os.O_CREAT, 0o600) for n in range(files)]
taken = [0] * workers


def take(worker):
    for n in range(worker, files, workers):
        for i in range(min(per_file, count - n * per_file)):
            fcntl.lockf(fds[n], fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 2 * i)
            taken[worker] += 1


threads = [threading.Thread(target=take, args=(w,)) for w in range(workers)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(sum(taken), flush=True)
signal.pause()
EOF
pids+=($!)

# Others lock and unlock files of their own without pause, a bounded number
# of times.
for i in $(seq 1 "$churners"); do
  python3 - "$scratch/churn$i" "$limit" <<'EOF' &
import fcntl, os, signal, sys
signal.alarm(int(sys.argv[2]))
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
for i in range(10**9):
    fcntl.lockf(fd, fcntl.LOCK_EX, 1, i % 64)
    fcntl.lockf(fd, fcntl.LOCK_UN, 1, i % 64)
EOF
  pids+=($!)
done

# Until the holder holds them all (at most 5 minutes: it reports or dies).
exec {from_holder}<"$scratch/holder.fifo"
taken=
read -r -t 300 -u "$from_holder" taken || true
exec {from_holder}<&-  # no test is to inherit it
[ "$taken" = "$locks" ] || { echo "the holder did not take $locks locks (it said '$taken')"; exit 1; }
set_up=$(awk "BEGIN { printf \"%.1f\", $EPOCHREALTIME - $set_up_start }")
echo "foreign load: $locks locks held by process ${pids[0]} (taken in $set_up s), $churners churners (${pids[*]:1})"

# The runs side by side, AT_ONCE at a time, the next as soon as one ends:
# each is a whole ctest run of its own, with its own log, under the same
# load, and each must pass.  Side by side they also load each other, as the
# foreign processes do, and more so than the tests within one run: three
# runs at a time, at -j8 each, starved a `-w 0.4`'s first, non-blocking lock
# call for longer than its 0.4 s in 3 runs of 5, behind the Query suites'
# reads of the lock table.  Each ctest is started and waited for by its pid.
at_once=${AT_ONCE:-2}
declare -A run_of=() began=()
took=() status_of=()
reap_one() {
  local pid status=0
  wait -n -p pid "${!run_of[@]}" || status=$?
  local run=${run_of[$pid]}
  took[$run]=$(awk "BEGIN { printf \"%.1f\", $EPOCHREALTIME - ${began[$pid]} }")
  status_of[$run]=$status
  unset "run_of[$pid]"
}
for run in $(seq 1 "$runs"); do
  while [ ${#run_of[@]} -ge "$at_once" ]; do reap_one; done
  # shellcheck disable=SC2086  # CTEST_ARGS is a list of words
  ctest --test-dir "$build" -LE install ${CTEST_ARGS:--R ^tool -j4 --timeout 300} --output-on-failure \
    >"$scratch/run$run.log" 2>&1 &
  run_of[$!]=$run began[$!]=$EPOCHREALTIME
  pids+=($!)
done
while [ ${#run_of[@]} -gt 0 ]; do reap_one; done

failed=0
for run in $(seq 1 "$runs"); do
  summary=$(grep -E 'tests passed|tests failed' "$scratch/run$run.log" || echo "no summary")
  echo "run $run: ${took[$run]} s, $summary"
  if [ "${status_of[$run]}" -ne 0 ]; then
    failed=1
    grep -E '\*\*\*|TimeoutExpired|Failure$|^ +[0-9]+ - |^(FAIL|ERROR): |^[A-Za-z]*Error: ' \
      "$scratch/run$run.log" | head -40 || true
  fi
done
kill -0 "${pids[0]}" 2>/dev/null || { echo "the lock holder ended before the runs did"; exit 1; }
exit "$failed"
