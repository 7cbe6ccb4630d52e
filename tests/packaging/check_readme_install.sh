#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's Install commands as they stand, line by line, in a fresh
# copy of the source tree (what git tracks, as it stands in the work tree: no
# build folders), with HOME in a scratch folder; then checks that
# the prefix and the staging folder hold what a user expects.
#
#   check_readme_install.sh SOURCE_DIR
set -euo pipefail

source=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/openlock-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

mkdir "$work/clone"
(cd "$source" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf -) | tar -xf - -C "$work/clone"

# The first sh block under "## Install".
awk '/^## Install/ {on = 1; next} on && /^```sh/ {take = 1; next} take && /^```/ {exit}
     take {print}' "$source/README.md" >"$work/commands.sh"
[ -s "$work/commands.sh" ] || fail "no sh block under '## Install' in README.md"
echo "the README's Install commands:"
sed 's/^/  /' "$work/commands.sh"

(cd "$work/clone" && HOME="$work/home" bash -euo pipefail "$work/commands.sh" >"$work/log" 2>&1) ||
  { tail -30 "$work/log"; fail "the Install commands failed"; }

prefix=$work/home/.local stage=$work/clone/stage/usr
for tree in "$prefix" "$stage"; do
  for file in include/openlock.h include/openlock.hpp bin/openlock share/man/man1/openlock.1 \
              share/man/man3/openlock.3 share/doc/openlock/LICENSE \
              share/bash-completion/completions/openlock; do
    [ -e "$tree/$file" ] || fail "$tree/$file not installed"
  done
  for pattern in 'libopenlock.so.1.*' libopenlock.a openlock.pc openlockConfig.cmake; do
    [ -n "$(find "$tree" -name "$pattern")" ] || fail "$pattern not installed under $tree"
  done
done
"$prefix/bin/openlock" -n "$work/lock" true || fail "the installed command does not run"
echo "README Install: all checks passed"
