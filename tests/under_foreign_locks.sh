#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole suite (ctest, the installed-tree check aside), run RUNS
# times in a row while another process holds LOCKS record locks and CHURNERS
# more take and drop locks as fast as they can: a suite that waits on what the
# kernel shows of its own processes passes each time, in about the time it
# takes on a quiet machine.  Each run's time and result is printed; any
# failure fails the stage.
#
# usage: tests/under_foreign_locks.sh [BUILD_DIR]   (default build/dev)
# environment: RUNS (5), LOCKS (100000), CHURNERS (3), CTEST_ARGS (what else
# ctest is given: -j8 --timeout 300 by default; e.g. -LE ordinary-user)
set -euo pipefail
build=${1:-build/dev}
runs=${RUNS:-5}
locks=${LOCKS:-100000}
churners=${CHURNERS:-3}
[ -f "$build/CTestTestfile.cmake" ] || { echo "no build in $build: build it first"; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/openlock-foreign-locks.XXXXXX")
pids=()
stop_load() {
  # Each load process by its own pid, then its exit reaped.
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
python3 - "$scratch/held" "$locks" "$limit" >"$scratch/holder.out" <<'EOF' &
import fcntl, os, signal, sys
path, count, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
signal.alarm(limit)
per_file = 500
fds = []
for i in range(count):
    if i % per_file == 0:
        fds.append(os.open(f"{path}.{len(fds)}", os.O_RDWR | os.O_CREAT, 0o600))
    fcntl.lockf(fds[-1], fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 2 * (i % per_file))
print(count, flush=True)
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
for _ in $(seq 1 3000); do
  [ -s "$scratch/holder.out" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "the lock holder died"; exit 1; }
  sleep 0.1
done
[ "$(cat "$scratch/holder.out")" = "$locks" ] || { echo "the holder did not take $locks locks"; exit 1; }
echo "foreign load: $locks locks held by process ${pids[0]}, $churners churners (${pids[*]:1})"

failed=0
for run in $(seq 1 "$runs"); do
  start=$EPOCHREALTIME
  status=0
  # shellcheck disable=SC2086  # CTEST_ARGS is a list of words
  ctest --test-dir "$build" -LE install ${CTEST_ARGS:--j8 --timeout 300} --output-on-failure \
    >"$scratch/run$run.log" 2>&1 || status=$?
  end=$EPOCHREALTIME
  summary=$(grep -E 'tests passed|tests failed' "$scratch/run$run.log" || echo "no summary")
  echo "run $run: $(awk "BEGIN { printf \"%.1f\", $end - $start }") s, $summary"
  if [ "$status" -ne 0 ]; then
    failed=1
    grep -E '\*\*\*|TimeoutExpired|Failure$|^ +[0-9]+ - ' "$scratch/run$run.log" | head -20 || true
  fi
  kill -0 "${pids[0]}" 2>/dev/null || { echo "the lock holder ended early"; exit 1; }
done
exit "$failed"
