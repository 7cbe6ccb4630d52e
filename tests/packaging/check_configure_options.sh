#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and generates the project with each of its options turned off
# in turn, the tests on: a distribution or a parent project that leaves out
# the command, the install rules or the examples still gets a tree that
# generates.  Then builds and tests the tree without the command, whose
# tests must not need it.
#
#   check_configure_options.sh SOURCE_DIR
set -euo pipefail

source=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/openlock-options-XXXXXX)
trap 'rm -rf "$work"' EXIT

for option in OPENLOCK_BUILD_TOOLS OPENLOCK_INSTALL OPENLOCK_BUILD_EXAMPLES OPENLOCK_STATIC_COMMAND; do
  if ! cmake -S "$source" -B "$work/$option" -G Ninja -DBUILD_TESTING=ON "-D$option=OFF" \
    >"$work/$option.log" 2>&1; then
    cat "$work/$option.log"
    echo "FAILED: the configure with $option=OFF"
    exit 1
  fi
  echo "ok: generates with $option=OFF"
done
if ! { cmake --build "$work/OPENLOCK_BUILD_TOOLS" &&
  ctest --test-dir "$work/OPENLOCK_BUILD_TOOLS" --output-on-failure -j "$(nproc)"; } \
  >"$work/without-command.log" 2>&1; then
  tail -n 60 "$work/without-command.log"
  echo "FAILED: the build and tests without the command"
  exit 1
fi
grep -E 'tests passed' "$work/without-command.log"
echo "all checks passed"
