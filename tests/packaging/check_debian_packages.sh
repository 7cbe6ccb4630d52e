#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from the source tree as the README says, checks
# them with lintian, installs them, builds C and C++ consumers against /usr
# through pkg-config and find_package, runs them and the command, and purges
# the packages again, whatever happens on the way.  Needs root (dpkg -i) and
# Debian's debhelper, dpkg-dev and lintian.
#
#   check_debian_packages.sh SOURCE_DIR
set -euo pipefail

source=$(cd "$1" && pwd)
consumers=$source/tests/consumers
packages=(openlock libopenlock-dev libopenlock1)
work=$(mktemp -d /tmp/openlock-deb-XXXXXX)

step() { printf '== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
purge() { dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; }
cleanup() { purge; rm -rf "$work"; }
trap cleanup EXIT

[ "$(id -u)" = 0 ] || fail "installing the packages needs root"
for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null || fail "$tool not found (Debian: dpkg-dev debhelper lintian)"
done
# Packages left by an earlier run that stopped half-way would hide a fault.
purge

version=$(sed -n '1s/^openlock (\([^)]*\)).*/\1/p' "$source/debian/changelog")
upstream=${version%-*}
step "build openlock $version (dpkg-buildpackage -us -uc -b)"
tree=$work/openlock-$upstream
mkdir -p "$tree"
# What git tracks, as it stands in the work tree: no build folders.
(cd "$source" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf -) | tar -xf - -C "$tree"
(cd "$tree" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
  { tail -40 "$work/build.log"; fail "dpkg-buildpackage"; }

step "lintian"
lintian --fail-on error,warning "$work"/openlock_"$version"_*.changes ||
  fail "lintian reports errors or warnings"

for package in "${packages[@]}"; do
  step "files of $package"
  dpkg -c "$work/${package}_${version}"_*.deb | awk '{print "  " $6 ($7 ? " " $7 " " $8 : "")}'
done

step "the documentation's references, in the packages' contents"
# Each package that carries the README carries what it links and names,
# uncompressed, beside it; its man page names the same.
for package in libopenlock-dev openlock; do
  dpkg-deb -x "$work/${package}_${version}"_*.deb "$work/contents-$package"
  python3 "$source/tests/packaging/check_doc_references.py" \
    "$work/contents-$package/usr/share/doc/$package" \
    "$work/contents-$package"/usr/share/man/man*/openlock.*.gz ||
    fail "the documentation in $package points at what the package lacks"
done

step "install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "$work/libopenlock1_${version}"_*.deb "$work/libopenlock-dev_${version}"_*.deb \
  "$work/openlock_${version}"_*.deb >/dev/null

step "C and C++ consumers through pkg-config, against /usr"
[ "$(pkg-config --modversion openlock)" = "$upstream" ] || fail "pkg-config --modversion"
# /usr/include is a system folder: a .pc path that pkg-config can see as one
# adds nothing to the compile line.
[ -z "$(pkg-config --cflags openlock | tr -d ' ')" ] ||
  fail "pkg-config --cflags gives '$(pkg-config --cflags openlock)' for a package in /usr"
cc -std=c99 -pedantic -Wall -Wextra -Werror "$consumers/consumer.c" -o "$work/pc_c" \
  $(pkg-config --cflags --libs openlock)
c++ -std=c++17 -pedantic -Wall -Wextra -Werror "$consumers/handle_consumer.cpp" -o "$work/pc_cxx" \
  $(pkg-config --cflags --libs openlock)
for program in pc_c pc_cxx; do
  "$work/$program" "$work/lockfile-$program" || fail "$program"
done

step "C and C++ consumers through find_package, against /usr"
cmake -S "$consumers" -B "$work/cmake" -G Ninja >/dev/null
cmake --build "$work/cmake" >/dev/null
for program in consumer_c consumer_c_static consumer_cxx handle_consumer_cxx17; do
  "$work/cmake/$program" "$work/lockfile-$program" || fail "$program"
done
readelf -d "$work/cmake/consumer_c" | grep -q 'libopenlock.so.1' ||
  fail "consumer_c is not linked with libopenlock.so.1"

step "the command"
[ "$(openlock --version)" = "openlock $upstream" ] || fail "openlock --version"
openlock -n "$work/command.lock" true || fail "openlock -n FILE true"
man -w openlock >/dev/null && man -w 3 openlock >/dev/null || fail "manual pages not found by man"
[ -f /usr/share/bash-completion/completions/openlock ] || fail "bash completion not installed"

step "purge"
purge
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    fail "$package still installed"
  fi
done
[ ! -e /usr/bin/openlock ] || fail "/usr/bin/openlock left behind"
echo "Debian packages: all checks passed"
