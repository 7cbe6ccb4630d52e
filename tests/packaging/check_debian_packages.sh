#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from the source tree as the README says, checks
# them with lintian and the documentation's references in their contents,
# installs them, checks what their users get in /usr
# (tests/consumers/check_consumers.sh: consumers through pkg-config and
# find_package, shared and static, the man page's example, the command) and
# that man finds both pages; then installs a prefix and a stage beside them
# and takes the three away in turn, each with its own uninstall, checking
# that the others stay whole; and purges the packages again, whatever
# happens on the way.  Needs root (dpkg -i) and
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
# Not even as information or pedantry: the static command is hardened as
# the library is, though lintian and hardening-check see it through a
# dynamic program's signs.
tags=$(lintian -I --pedantic --tags hardening-no-pie,hardening-no-fortify-functions,hardening-no-relro,hardening-no-bindnow,statically-linked-binary \
  "$work"/openlock_"$version"_*.changes 2>/dev/null) ||
  fail "lintian could not look for the hardening tags"
[ -z "$tags" ] || fail "lintian tags the packages' hardening: $tags"

step "the command's hardening, as the packaging notes check it"
dpkg-deb -x "$work/openlock_${version}"_*.deb "$work/hardening"
command=$work/hardening/usr/bin/openlock
headers=$(LC_ALL=C readelf -hldW "$command")
if ! grep -q 'program interpreter' <<<"$headers"; then
  dpkg-deb -x "$work/openlock-dbgsym_${version}"_*.deb "$work/hardening"
  debug=$(find "$work/hardening/usr/lib/debug" -name '*.debug' | head -n 1)
  [ -n "$debug" ] || fail "openlock-dbgsym holds no .debug file"
  grep -q 'Type: *DYN' <<<"$headers" || fail "the static command is not of type DYN"
  grep -q 'FLAGS_1.*PIE' <<<"$headers" || fail "the static command is not flagged PIE"
  grep -q 'BIND_NOW' <<<"$headers" || fail "the static command lacks BIND_NOW"
  grep -q 'GNU_RELRO' <<<"$headers" || fail "the static command lacks RELRO"
  producers=$(LC_ALL=C readelf --debug-dump=info "$debug" 2>/dev/null | grep 'DW_AT_producer')
  [ -n "$producers" ] || fail "no compile unit in the command's debug information"
  if grep -v -q -- '-fstack-protector-strong' <<<"$producers"; then
    fail "a compile unit of the command was built without -fstack-protector-strong"
  fi
  # The fortified forms that the command's own printf calls become.
  grep -q ' T __printf_chk$' <<<"$(nm "$debug")" || fail "the command makes no fortified call"
fi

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

# What a program built against the packages gets, and the command, found
# in /usr with no setting.
# The packages build the command as a static PIE, which says which glibc's
# code it carries.
"$consumers/check_consumers.sh" /usr "$work/consumers" cc c++ "$upstream" static-pie
built_using=$(dpkg-deb -f "$work/openlock_${version}"_*.deb Built-Using)
glibc=$(dpkg-query -f '${source:Package} (= ${source:Version})' -W "libc6-dev:$(dpkg --print-architecture)")
[ "$built_using" = "$glibc" ] || fail "openlock's Built-Using is '$built_using', want '$glibc'"
man -w openlock >/dev/null && man -w 3 openlock >/dev/null || fail "manual pages not found by man"

step "a prefix and a stage beside the packages, from one build folder"
# The README's Install block in its order: the prefix, then the stage with
# --prefix /usr, whose files have the packages' paths less the stage.
cmake -S "$tree" -B "$work/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1 ||
  { tail -20 "$work/cmake.log"; fail "building the tree to install beside the packages"; }
prefix=$work/home/.local stage=$work/stage
cmake --install "$work/cmake-build" --prefix "$prefix" >/dev/null
DESTDIR="$stage" cmake --install "$work/cmake-build" --prefix /usr >/dev/null
contents() { # ROOT: each file and link below it, with what it holds or names
  (cd "$1" && find . ! -type d -print0 | sort -z | while IFS= read -r -d '' file; do
    if [ -L "$file" ]; then
      printf '%s -> %s\n' "$file" "$(readlink "$file")"
    else
      printf '%s %s\n' "$file" "$(sha256sum <"$file")"
    fi
  done)
}
packages_whole() { # every file of the packages there, as they shipped it
  local changed
  changed=$(dpkg --verify "${packages[@]}" 2>&1) || true
  [ -z "$changed" ] || fail "$1: the packages' files changed: $changed"
  while IFS= read -r file; do # a blank line between two packages' lists
    [ -z "$file" ] || [ -e "$file" ] || [ -L "$file" ] || fail "$1: the packages' $file is gone"
  done < <(dpkg-query -L "${packages[@]}")
}
stage_before=$(contents "$stage")
[ -n "$(contents "$prefix")" ] && [ -n "$stage_before" ] || fail "the prefix or the stage is empty"
packages_whole "with the prefix and the stage installed"

step "uninstall the prefix: the stage and the packages stay whole"
"$prefix/share/openlock/uninstall"
left=$(contents "$prefix")
[ -z "$left" ] || fail "the prefix's uninstall left: $left"
[ "$(contents "$stage")" = "$stage_before" ] || fail "the prefix's uninstall changed the stage"
packages_whole "after the prefix's uninstall"

step "purge the packages: the stage stays whole"
purge
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    fail "$package still installed"
  fi
done
[ ! -e /usr/bin/openlock ] || fail "/usr/bin/openlock left behind"
[ "$(contents "$stage")" = "$stage_before" ] || fail "the packages' purge changed the stage"

step "uninstall the stage"
"$stage/usr/share/openlock/uninstall"
left=$(contents "$stage")
[ -z "$left" ] || fail "the stage's uninstall left: $left"
echo "Debian packages: all checks passed"
