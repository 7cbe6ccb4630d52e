#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's cases and the command's --query on a real filesystem that this
# script mounts from a loop file (or tmpfs) in a temporary directory:
#   ext4, xfs    a filesystem of its own on a loop device
#   btrfs        the files in a subvolume, whose st_dev is not the
#                superblock's, which is the device that the lock table names
#   overlay      an overlayfs whose files are locked through the overlay, where
#                the lock is on the upper or the lower layer's inode
#   tmpfs-pair   two tmpfs mounts whose files have the same inode number: a
#                lock on the one is never taken for the other's
# Root only: exits 77 (skipped) with the reason when not root, or when a tool
# or the mount is not to be had.  Whatever it mounts it unmounts, also when a
# check fails.  The mounts are made in a mount namespace of the script's own,
# and each loop device is attached to detach itself once unmounted: a kill
# that no trap sees (ctest's, on a timeout) leaves nothing mounted on the
# host, and the kernel unmounts the rest when the namespace's last process
# ends.
#
# usage: tests/real_filesystems.sh FS OPENLOCK_TOOL [TEST_PROGRAM...]
#   each TEST_PROGRAM (a GoogleTest binary or another program that honours
#   TMPDIR) runs with TMPDIR on the filesystem.
set -euo pipefail
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "mounting needs root"
if [ -z "${OPENLOCK_FS_OWN_NAMESPACE:-}" ]; then
  command -v unshare >/dev/null || skip "unshare not found (Debian: util-linux)"
  # A PID namespace of its own too: its /proc/locks lists its own locks
  # alone, in one read, so that no other process's locks move a record of
  # FILE's across a read's seam (which may lose one that only the table
  # shows), and its processes end with it.
  OPENLOCK_FS_OWN_NAMESPACE=1 exec unshare --mount --propagation private --pid --fork --mount-proc \
    -- "$0" "$@"
fi
fs=$1 tool=$2
shift 2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/openlock-fs-$fs.XXXXXX")
chmod 755 "$scratch" # an ordinary user's --query reaches the files
mounts=() holders=()
clean_up() {
  local status=$?
  for pid in "${holders[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" || { echo "could not unmount ${mounts[i]}"; status=1; }
  done
  rm -rf "$scratch"
  exit "$status"
}
trap clean_up EXIT
trap 'exit 1' INT TERM

# mount_image TYPE MKFS... : a loop file made with MKFS, mounted at $scratch/TYPE
mount_image() {
  local type=$1
  shift
  command -v "$1" >/dev/null || skip "$1 not found (Debian: ${package[$type]})"
  truncate -s 320M "$scratch/$type.img"
  "$@" "$scratch/$type.img" >"$scratch/mkfs.log" 2>&1 || { cat "$scratch/mkfs.log"; skip "$1 failed"; }
  mkdir "$scratch/$type"
  # -o loop attaches the device to detach itself at the unmount.
  mount -t "$type" -o loop "$scratch/$type.img" "$scratch/$type" ||
    skip "the kernel does not mount $type from a loop device here"
  mounts+=("$scratch/$type")
  # The device keeps the image open: nothing of it is left on disk after a kill.
  rm "$scratch/$type.img"
}
declare -A package=([ext4]=e2fsprogs [xfs]=xfsprogs [btrfs]=btrfs-progs)

failures=0
check() { # check WHAT COMMAND...: runs it, and counts it as failed if it fails
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# hold PATH MODE: a process that holds a lock on PATH until stopped by its
# pid, which is in $held once it holds the lock (or, for flock-wait, once it
# asks for it).  MODE: ex or sh, a lockf lock; in-flight, an exclusive
# flock(2) lock that only a descriptor in flight over a socket keeps, which
# no /proc/PID/fd shows; flock-wait, an exclusive flock(2) lock asked for,
# which waits.
hold() {
  local fifo=$scratch/holder.$RANDOM fd
  mkfifo "$fifo"
  exec {fd}<>"$fifo" # read and write: the open waits for no writer
  python3 -c '
import ctypes, fcntl, os, signal, sys
path, mode = sys.argv[1], sys.argv[2]
# Should the script die without stopping it: its end keeps the namespace.
ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
signal.alarm(600)
fd = os.open(path, os.O_RDWR if mode == "ex" else os.O_RDONLY)
if mode in ("ex", "sh"):
    fcntl.lockf(fd, fcntl.LOCK_EX if mode == "ex" else fcntl.LOCK_SH)
elif mode == "in-flight":
    import socket
    fcntl.flock(fd, fcntl.LOCK_EX)
    kept = socket.socketpair(socket.AF_UNIX)
    socket.send_fds(kept[0], [b"x"], [fd])
    os.close(fd)
with open(sys.argv[3], "w") as f:
    print(os.getpid(), file=f)
if mode == "flock-wait":
    fcntl.flock(fd, fcntl.LOCK_EX)
signal.pause()
' "$1" "$2" "$fifo" {fd}>&- &
  holders+=($!)
  held=""
  read -r -t 30 -u "$fd" held || true
  exec {fd}>&-
  rm -f "$fifo"
  [ "$held" = "$!" ] || { echo "the holder of $1 did not report"; return 1; }
}

# waiting PID: true once a thread of PID waits in the kernel for a lock, as
# its own /proc entries show (tests/support/waiting_lock_requests.py)
waiting() {
  PYTHONPATH=$tests python3 -c '
import sys
from support import waiting_lock_requests as w
sys.exit(0 if w.wait_until(lambda: w.count(int(sys.argv[1])) > 0, 30) else 1)' "$1"
}
tests=$(cd "$(dirname "$0")" && pwd)

# query_lists PATH STATUS LINE...: --query on PATH exits STATUS and prints
# the LINEs, each after "PATH: ", and nothing else
query_lists() {
  local path=$1 status=$2 out got=0 expected=""
  shift 2
  for line in "$@"; do expected+="$path: $line"$'\n'; done
  out=$("$tool" --query "$path" 2>&1; echo "status $?") || true
  # A request's blocker may go unnamed where a read of the table splits it
  # from its lock, as other processes' locks may: never misnamed.
  local unnamed
  unnamed=$(sed -E 's/ behind process [0-9]+$//' <<<"${expected}status $status")
  if [ "$out" != "${expected}status $status" ] && [ "$out" != "$unnamed" ]; then
    printf -- '--query %s: expected\n%sstatus %s\ngot\n%s\n' "$path" "$expected" "$status" "$out"
    return 1
  fi
}

# query_names PATH PID: --query on PATH lists exactly one lock, that of PID
query_names() {
  local out status=0
  out=$("$tool" --query "$1" 2>&1) || status=$?
  local lines
  lines=$(grep -c ', process ' <<<"$out" || true)
  if [ "$status" -ne 1 ] || [ "$lines" -ne 1 ] || ! grep -q ", process $2 " <<<"$out"; then
    echo "--query $1 (status $status), expected process $2 alone: $out"
    return 1
  fi
}

# query_as_nobody PATH: as an ordinary user, who may read neither PATH (mode
# 0600) nor its holder's descriptors, --query on PATH still lists exactly one
# lock, that of its holder: the table's line alone, found without a
# descriptor of PATH.  The holder and the query run in a PID namespace of
# their own, whose /proc/locks lists their locks alone: one read of the
# table, which no other process's locks can shift meanwhile (the listing has
# no descriptor to make up for a record that moved).
query_as_nobody() {
  local out status=0
  out=$(unshare --pid --fork --mount-proc python3 -c '
import fcntl, os, subprocess, sys
path, tool = sys.argv[1], sys.argv[2]
fd = os.open(path, os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX)
os.chmod(path, 0o600)
user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
run = subprocess.run([*user, tool, "--query", path], capture_output=True, text=True)
print(os.getpid(), run.returncode)
print(run.stdout + run.stderr, end="")
' "$1" "$tool" 2>&1) || status=$?
  local first lines pid
  first=$(head -n 1 <<<"$out")
  lines=$(grep -c ', process ' <<<"$out" || true)
  pid=${first% *}
  if [ "$status" -ne 0 ] || [ "${first#* }" != 1 ] || [ "$lines" -ne 1 ] ||
    ! grep -q ", process $pid " <<<"$out"; then
    echo "--query $1 as nobody (exit ${first#* }), expected its holder alone: $out"
    return 1
  fi
}

# query_unlocked PATH: --query on PATH says it is not locked
query_unlocked() {
  local out status=0
  out=$("$tool" --query "$1" 2>&1) || status=$?
  if [ "$status" -ne 0 ] || [ "$out" != "$1: not locked" ]; then
    echo "--query $1 (status $status), expected not locked: $out"
    return 1
  fi
}

# table_only_locks PATH: a lock on PATH that no descriptor shows, and a
# request waiting behind it: the table alone lists them, naming the file by
# its superblock's device, which on a btrfs subvolume is not stat's.
table_only_locks() {
  hold "$1" in-flight
  local keeper=$held
  hold "$1" flock-wait
  if waiting "$held"; then
    check "--query lists table-only locks on $fs ($1)" query_lists "$1" 0 \
      "flock(2) lock, exclusive, process $keeper (python3): does not conflict (flock(2) locks and record locks ignore each other)" \
      "flock(2) lock request, exclusive, process $held (python3): waiting behind process $keeper" \
      "some holders' descriptors cannot be read here: their locks are listed as the kernel's lock table gives them"
  else
    echo "FAILED: the flock(2) waiter on $1 never waited"; failures=$((failures + 1))
  fi
  kill "$held" "$keeper"; wait "$held" "$keeper" 2>/dev/null || true
}

run_programs() { # run_programs DIR: the test programs with TMPDIR=DIR
  local program
  for program in "${programs[@]}"; do
    check "$(basename "$program") on $fs ($1)" \
      env TMPDIR="$1" "$program" --gtest_brief=1
  done
}
programs=("$@")

case $fs in
  ext4) mount_image ext4 mkfs.ext4 -q -F; dirs=("$scratch/ext4") ;;
  xfs) mount_image xfs mkfs.xfs -q -f; dirs=("$scratch/xfs") ;;
  btrfs)
    mount_image btrfs mkfs.btrfs -q -f
    btrfs subvolume create "$scratch/btrfs/subvolume" >/dev/null
    [ "$(stat -c %d "$scratch/btrfs/subvolume")" != "$(stat -c %d "$scratch/btrfs")" ] ||
      { echo "the subvolume has the superblock's st_dev: nothing to show"; exit 1; }
    dirs=("$scratch/btrfs/subvolume" "$scratch/btrfs")
    ;;
  overlay)
    mkdir "$scratch/lower" "$scratch/upper" "$scratch/work" "$scratch/overlay"
    echo lower >"$scratch/lower/only-below"
    mount -t overlay overlay -o "lowerdir=$scratch/lower,upperdir=$scratch/upper,workdir=$scratch/work" \
      "$scratch/overlay" || skip "the kernel does not mount overlayfs here"
    mounts+=("$scratch/overlay")
    dirs=("$scratch/overlay")
    ;;
  tmpfs-pair)
    for side in one two; do
      mkdir "$scratch/$side"
      mount -t tmpfs -o size=64M,mode=1777 "tmpfs-openlock-$side" "$scratch/$side" ||
        skip "the kernel does not mount tmpfs here"
      mounts+=("$scratch/$side")
      touch "$scratch/$side/file"
    done
    [ "$(stat -c %i "$scratch/one/file")" = "$(stat -c %i "$scratch/two/file")" ] ||
      { echo "the two tmpfs files do not share an inode number: nothing to show"; exit 1; }
    dirs=("$scratch/one")
    ;;
  *) echo "unknown filesystem $fs"; exit 2 ;;
esac

for dir in "${dirs[@]}"; do
  run_programs "$dir"
  # --query: the holder named, and only on its own file.
  echo data >"$dir/locked"
  echo data >"$dir/free"
  hold "$dir/locked" ex
  check "--query names the holder on $fs ($dir)" query_names "$dir/locked" "$held"
  if command -v setpriv >/dev/null; then
    echo data >"$dir/theirs"
    check "--query as nobody on a file it may not read on $fs ($dir)" query_as_nobody "$dir/theirs"
  fi
  check "--query of another file on $fs ($dir) is not locked" query_unlocked "$dir/free"
  # A request waiting behind it, which only the table lists.
  holder=$held
  "$tool" "$dir/locked" true &
  holders+=($!)
  waiter=$!
  if waiting "$waiter"; then
    check "--query lists a waiting request on $fs ($dir)" query_lists "$dir/locked" 1 \
      "POSIX record lock, exclusive, process $holder (python3): conflicts" \
      "POSIX record lock request, exclusive, process $waiter (openlock): waiting behind process $holder"
  else
    echo "FAILED: the waiter on $dir/locked never waited"; failures=$((failures + 1))
  fi
  kill "$holder"; wait "$holder" 2>/dev/null || true
  wait "$waiter" 2>/dev/null || true
  echo data >"$dir/unseen"
  table_only_locks "$dir/unseen"
done

case $fs in
  overlay)
    # A file only in the lower layer, opened for reading, is locked there.
    hold "$scratch/overlay/only-below" sh
    check "--query names the holder of a lower-layer file" query_names "$scratch/overlay/only-below" "$held"
    kill "$held"; wait "$held" 2>/dev/null || true
    table_only_locks "$scratch/overlay/only-below"
    [ ! -e "$scratch/upper/only-below" ] || { echo "the file was copied up: not the lower layer"; failures=$((failures + 1)); }
    ;;
  tmpfs-pair)
    # Same inode number, other mount: each file's own holder, never the other's.
    hold "$scratch/one/file" ex
    first=$held
    check "--query of the same inode on the other tmpfs is not locked" query_unlocked "$scratch/two/file"
    hold "$scratch/two/file" sh
    second=$held
    check "--query names the first tmpfs's holder alone" query_names "$scratch/one/file" "$first"
    check "--query names the second tmpfs's holder alone" query_names "$scratch/two/file" "$second"
    ;;
esac

echo "$fs: $failures failed"
[ "$failures" -eq 0 ]
