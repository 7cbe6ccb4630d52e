#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a program that uses an installed openlock gets, whichever way it was
# installed: C99, C++17 and C++20 consumers built through find_package and
# through pkg-config, shared and static, and run; <openlock.hpp> refusing
# C++14 with a clear error; openlock(3)'s example as it stands on the page,
# under -std=c99; and the installed command.  PREFIX is the prefix it was
# installed to: a private one (cmake --install --prefix), whose library a
# program finds through LD_LIBRARY_PATH, or /usr (the Debian packages), where
# pkg-config, find_package and the loader find it with no setting at all.
# COMMAND_LINK is how the build linked the command: static-pie (the default)
# or dynamic (OPENLOCK_STATIC_COMMAND=OFF, or a toolchain that cannot).
#
#   check_consumers.sh PREFIX WORK_DIR CC CXX VERSION COMMAND_LINK
set -euo pipefail

prefix=$1 work=$2 cc=$3 cxx=$4 version=$5 command_link=$6
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"

step() { printf '== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

system=false
[ "$prefix" = /usr ] && system=true
if $system; then
  # What a user finds with no setting: not a copy left in PKG_CONFIG_PATH.
  unset PKG_CONFIG_PATH
  prefix_path=()
else
  pc=$(find "$prefix" -path '*/pkgconfig/openlock.pc' | head -n 1)
  [ -f "$pc" ] || fail "no openlock.pc under $prefix"
  export PKG_CONFIG_PATH=${pc%/openlock.pc}
  prefix_path=(-DCMAKE_PREFIX_PATH="$prefix")
fi
libdir=$(pkg-config --variable=libdir openlock)
[ -f "$libdir/libopenlock.so.1" ] || fail "pkg-config's libdir $libdir holds no libopenlock.so.1"

run() { # a consumer, on a lock file of its own
  if $system; then
    "$1" "$work/lockfile-$(basename "$1")" || fail "$1 did not pass"
  else
    LD_LIBRARY_PATH=$libdir "$1" "$work/lockfile-$(basename "$1")" || fail "$1 did not pass"
  fi
}
needs_shared_library() { readelf -d "$1" | grep -q 'NEEDED.*\[libopenlock\.so\.1\]'; }

step "pkg-config consumers"
[ "$(pkg-config --modversion openlock)" = "$version" ] || fail "pkg-config --modversion"
cflags=$(pkg-config --cflags openlock)
if $system; then
  # /usr/include is a system folder: a .pc path that pkg-config can see as
  # one adds nothing to the compile line.
  [ -z "${cflags// /}" ] || fail "pkg-config --cflags gives '$cflags' for a copy in /usr"
else
  # pkg-config puts a path as the file gives it on every compile line: no
  # PREFIX/lib/pkgconfig/../../include.
  [ "${cflags% }" = "-I$prefix/include" ] ||
    fail "pkg-config --cflags gives '$cflags', want -I$prefix/include"
fi
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $cflags "$here/consumer.c" -o "$work/pc_c" \
  $(pkg-config --libs openlock)
"$cxx" -std=c++17 -pedantic -Wall -Wextra -Werror $cflags "$here/consumer.cpp" -o "$work/pc_cxx" \
  $(pkg-config --libs openlock)
"$cc" -std=c99 -pedantic -Werror $cflags "$here/consumer.c" -o "$work/pc_c_static" \
  $(pkg-config --libs-only-L openlock) -Wl,-Bstatic $(pkg-config --static --libs-only-l openlock) \
  -Wl,-Bdynamic
for standard in 17 20; do
  "$cxx" -std=c++$standard -pedantic -Wall -Wextra -Werror $cflags "$here/handle_consumer.cpp" \
    -o "$work/pc_handle_cxx$standard" $(pkg-config --libs openlock)
done
for program in pc_c pc_cxx pc_c_static pc_handle_cxx17 pc_handle_cxx20; do run "$work/$program"; done
if "$cxx" -std=c++14 $cflags -fsyntax-only "$here/handle_consumer.cpp" 2>"$work/cxx14.err"; then
  fail "<openlock.hpp> compiled as C++14"
fi
grep -q 'needs C++17 or later' "$work/cxx14.err" ||
  fail "C++14 error does not say what it needs: $(head -3 "$work/cxx14.err")"
if readelf -d "$work/pc_c_static" | grep -q 'libopenlock'; then
  fail "the static pkg-config consumer needs libopenlock.so"
fi

step "find_package consumers"
cmake -S "$here" -B "$work/cmake" -G Ninja "${prefix_path[@]}" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake" >/dev/null
for program in consumer_c consumer_c_static consumer_cxx handle_consumer_cxx17 handle_consumer_cxx20; do
  run "$work/cmake/$program"
done
needs_shared_library "$work/cmake/consumer_c" || fail "consumer_c is not linked with libopenlock.so.1"
if readelf -d "$work/cmake/consumer_c_static" | grep -q 'libopenlock'; then
  fail "the static consumer needs libopenlock.so"
fi

step "openlock(3)'s example, as it stands on the page, under -std=c99"
page=$(find "$prefix/share/man/man3" -name 'openlock.3' -o -name 'openlock.3.gz' | head -n 1)
[ -f "$page" ] || fail "openlock(3) not installed"
# The first example, the whole program; the next is a fragment.
zcat -f "$page" | awk '/^\.SH EXAMPLES/ {on = 1} on && /^\.EX$/ {take = 1; next}
                       take && /^\.EE$/ {exit} take' |
  sed -e 's/\\-/-/g' -e 's/\\&//g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g' >"$work/man_example.c"
grep -q 'openlock(' "$work/man_example.c" || fail "no example found in openlock(3)"
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $cflags "$work/man_example.c" \
  -o "$work/man_example" $(pkg-config --libs openlock) || fail "openlock(3)'s example does not compile"

step "the openlock command, $command_link"
# Linked with the static archive, it needs only the C library, and as a
# static PIE not even that: no loader, no NEEDED, and still a position
# independent (DYN) program, which the kernel places at random.
tool=$prefix/bin/openlock
if $system; then
  [ "$(command -v openlock)" = "$tool" ] || fail "openlock on PATH is '$(command -v openlock)', not $tool"
fi
tool_needed=$(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
tool_type=$(LC_ALL=C readelf -h "$tool" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
tool_interpreter=$(LC_ALL=C readelf -lW "$tool" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
echo "bin/openlock: type $tool_type; interpreter '$tool_interpreter'; NEEDED $tool_needed"
case $command_link in
static-pie)
  [ "$tool_type" = DYN ] || fail "bin/openlock is of type '$tool_type', not a static PIE's DYN"
  [ -z "$tool_needed" ] || fail "bin/openlock, a static PIE, NEEDED is '$tool_needed', want nothing"
  [ -z "$tool_interpreter" ] || fail "bin/openlock, a static PIE, asks for the interpreter $tool_interpreter"
  ;;
dynamic)
  [ "$tool_needed" = "libc.so.6 " ] || fail "bin/openlock NEEDED is '$tool_needed', want only libc.so.6"
  [ -n "$tool_interpreter" ] || fail "bin/openlock, linked dynamically, names no interpreter"
  ;;
*) fail "COMMAND_LINK is '$command_link', want static-pie or dynamic" ;;
esac
[ "$("$tool" --version)" = "openlock $version" ] || fail "bin/openlock --version"
"$tool" -n "$work/tool.lock" true || fail "bin/openlock -n FILE true"
[ -f "$prefix/share/bash-completion/completions/openlock" ] || fail "bash completion not installed"

echo "consumers of $prefix: all checks passed"
