#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs COMMAND as an ordinary user under UMASK, as most of the command's
# users run it: from root through setpriv(1), as OPENLOCK_TEST_USER (a name,
# or a bare uid that has no entry in the user database; nobody by default),
# with no supplementary groups and no capabilities, and with PATH cut to the
# directories that user can search (root's may name its own, which would turn
# "no such command" into "permission denied").  Run by an ordinary user it
# exits 77 (skipped): the plain run of COMMAND is already that user's.
#
# usage: tests/as_ordinary_user.sh UMASK COMMAND...
set -euo pipefail
mask=$1
shift
[ "$(id -u)" -eq 0 ] || { echo "skipped: already an ordinary user, whose run is the plain one"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: setpriv(1) not found (Debian: util-linux)"; exit 77; }

user=${OPENLOCK_TEST_USER:-nobody}
if [[ $user =~ ^[0-9]+$ ]]; then
  uid=$user gid=$user
else
  uid=$(id -u "$user") gid=$(id -g "$user") || { echo "skipped: no user $user"; exit 77; }
fi
[ "$uid" -ne 0 ] || { echo "OPENLOCK_TEST_USER must not be root"; exit 2; }
as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all --bounding-set=-all)

path=""
IFS=: read -r -a dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  if [ -n "$dir" ] && "${as_user[@]}" test -x "$dir" 2>/dev/null; then path=${path:+$path:}$dir; fi
done

# What it runs must be the user's to run.  An interpreter under root's home
# (a version manager's) gives way to the one of that name on the user's PATH;
# a build under a private home cannot, and is skipped.
runnable() { "${as_user[@]}" test -x "$1" 2>/dev/null; }
program=$(command -v "$1") || { echo "no program $1"; exit 2; }
if ! runnable "$program"; then
  program=$("${as_user[@]}" env PATH="$path" sh -c 'command -v "$1"' sh "$(basename "$1")") ||
    { echo "skipped: $1 cannot be run by uid $uid, nor $(basename "$1") from its PATH"; exit 77; }
fi
shift
for file in ${OPENLOCK_TOOL:+"$OPENLOCK_TOOL"} ${OPENLOCK_LIBRARY:+"$OPENLOCK_LIBRARY"}; do
  "${as_user[@]}" test -r "$file" || { echo "skipped: uid $uid cannot read $file"; exit 77; }
done

umask "$mask"
exec "${as_user[@]}" env PATH="$path" HOME=/nonexistent "$program" "$@"
