#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's Install commands as they stand, in a fresh copy of the
# source tree (what git tracks, as it stands in the work tree: no build
# folders), with HOME in a scratch folder: the install block and the
# multiarch staging block in both orders, each in a copy of its own, then
# the private prefix's compile line; checks that the prefix and the staging
# folder hold what a user expects, and that the installed documentation's
# references resolve.
#
#   check_readme_install.sh SOURCE_DIR
set -euo pipefail

source=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/openlock-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

# The sh blocks under "## Install", up to the next "## ", one file each.
awk -v dir="$work" '/^## / {on = ($0 ~ /^## Install/); next}
     on && /^```sh/ {n++; take = 1; next} take && /^```/ {take = 0; next}
     take {print > (dir "/block" n ".sh")}' "$source/README.md"
block_with() { grep -l -F -- "$1" "$work"/block*.sh | head -n 1; }
install_block=$(block_with 'cmake --install build/release --prefix "$HOME/.local"')
stage_block=$(block_with 'DEB_HOST_MULTIARCH')
compile_block=$(block_with 'cc app.c')
uninstall_block=$(block_with 'share/openlock/uninstall')
[ -n "$install_block" ] && [ -n "$stage_block" ] && [ -n "$compile_block" ] &&
  [ -n "$uninstall_block" ] ||
  fail "README.md's Install section lacks the install, the multiarch, the compile or the uninstall block"

run_block() { # CLONE BLOCK
  echo "in $(basename "$1"):"
  sed 's/^/  /' "$2"
  (cd "$1" && HOME="$1.home" bash -euo pipefail "$2" >>"$1.log" 2>&1) ||
    { tail -30 "$1.log"; fail "$(basename "$2") failed in $(basename "$1")"; }
}

check_tree() { # TREE LIBDIR
  local tree=$1 libdir=$2
  for file in include/openlock.h include/openlock.hpp bin/openlock share/man/man1/openlock.1 \
              share/man/man3/openlock.3 share/doc/openlock/LICENSE \
              share/bash-completion/completions/openlock "$libdir/libopenlock.a" \
              "$libdir/libopenlock.so.1" "$libdir/pkgconfig/openlock.pc" \
              "$libdir/cmake/openlock/openlockConfig.cmake"; do
    [ -e "$tree/$file" ] || fail "$tree/$file not installed"
  done
  python3 "$here/check_doc_references.py" "$tree/share/doc/openlock" \
    "$tree/share/man/man1/openlock.1" "$tree/share/man/man3/openlock.3" ||
    fail "the documentation installed in $tree points at what is not there"
}

multiarch=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for order in "install stage" "stage install"; do
  clone=$work/${order// /-then-}
  mkdir "$clone"
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf -) | tar -xf - -C "$clone"
  for block in $order; do
    if [ "$block" = install ]; then
      run_block "$clone" "$install_block"
      check_tree "$clone.home/.local" lib
    else
      run_block "$clone" "$stage_block"
      check_tree "$clone/stage/usr" "$multiarch"
      grep -qx 'prefix=/usr' "$clone/stage/usr/$multiarch/pkgconfig/openlock.pc" ||
        fail "the staged openlock.pc does not name /usr as its prefix"
    fi
  done
  # The private prefix's compile line, on a program of the consumers'.
  cp "$source/tests/consumers/consumer.c" "$clone/app.c"
  run_block "$clone" "$compile_block"
  "$clone/a.out" "$work/lock" || fail "a program built with the README's compile line does not run"
  cflags=$(PKG_CONFIG_PATH=$clone.home/.local/lib/pkgconfig pkg-config --cflags openlock)
  [ "${cflags% }" = "-I$clone.home/.local/include" ] ||
    fail "pkg-config --cflags gives '$cflags', not the prefix's include folder"
  "$clone.home/.local/bin/openlock" -n "$work/lock" true || fail "the installed command does not run"
  # The uninstall block's lines for the prefix and the stage, as written:
  # each empties its own tree of files and leaves the other whole.
  grep -v sudo "$uninstall_block" >"$clone.uninstall.sh"
  run_block "$clone" "$clone.uninstall.sh"
  for tree in "$clone.home/.local" "$clone/stage"; do
    left=$(find "$tree" ! -type d)
    [ -z "$left" ] || fail "the README's uninstall left in $tree: $left"
  done
done
echo "README Install: all checks passed"
