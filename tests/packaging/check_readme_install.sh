#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's Install commands as they stand, line by line, in a fresh
# copy of the source tree (what git tracks, as it stands in the work tree: no
# build folders), with HOME in a scratch folder; then checks that
# the prefix and the staging folder hold what a user expects
# (tests/consumers/check_installed_tree.sh --holds).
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

# Both forms of the install hold what any install must (the installed-tree
# check's list); the consumers against a prefix are built by that check in
# the test suite, against the same kind of install.
version=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' "$source/CMakeLists.txt" | head -n 1)
[ -n "$version" ] || fail "no VERSION in the top project() call"
checks=$source/tests/consumers/check_installed_tree.sh
"$checks" --holds "$work/home/.local" "$work/holds-prefix" "$version"
"$checks" --holds "$work/clone/stage/usr" "$work/holds-stage" "$version"
echo "README Install: all checks passed"
