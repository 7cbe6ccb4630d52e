#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what a user gets from an install, each kind of install once: what it
# holds (the files, the shared library's ABI, the man pages, the command),
# and consumers built against it with CMake and with pkg-config, shared and
# static.
#
#   check_installed_tree.sh SOURCE_DIR BUILD_DIR WORK_DIR CC CXX VERSION
#       installs the build tree into WORK_DIR/prefix and checks it; then
#       consumers against the build tree itself and as a subproject
#   check_installed_tree.sh --installed ROOT WORK_DIR CC CXX VERSION
#       an install made by other means (the Debian packages in /usr, where
#       the consumers must find it with no search path set)
#   check_installed_tree.sh --holds ROOT WORK_DIR VERSION
#       what ROOT holds, without consumers (the README's prefix and staged tree)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
step() { printf '== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

case $1 in
--installed) mode=installed root=$2 work=$3 cc=$4 cxx=$5 version=$6 ;;
--holds) mode=holds root=$2 work=$3 version=$4 ;;
*) mode=build source=$1 build=$2 work=$3 cc=$4 cxx=$5 version=$6 root=$3/prefix ;;
esac
rm -rf "$work"
mkdir -p "$work"

if [ "$mode" = build ]; then
  step "install into $root"
  cmake --install "$build" --prefix "$root" >/dev/null
fi

step "what $root holds"
found() { # the one file named $1 under ROOT's library folders
  local files
  files=$(find "$root"/lib* -maxdepth 4 -name "$1" \( -type f -o -type l \) 2>/dev/null)
  [ -n "$files" ] || fail "$1 not installed under $root"
  [ "$(wc -l <<<"$files")" = 1 ] || fail "more than one $1 under $root: $files"
  printf '%s\n' "$files"
}
so=$(found 'libopenlock.so.1.*')
libdir=$(dirname "$so")
archive=$(found libopenlock.a)
pc=$(found openlock.pc)
pcdir=$(dirname "$pc")
found openlockConfig.cmake >/dev/null
[ -f "$so" ] && [ -f "$archive" ] || fail "library or archive not a file"
[ -L "$libdir/libopenlock.so.1" ] && [ -L "$libdir/libopenlock.so" ] || fail "missing symlinks"
for file in include/openlock.h include/openlock.hpp bin/openlock share/bash-completion/completions/openlock; do
  [ -f "$root/$file" ] || fail "$root/$file not installed"
done
# Debian's packages carry the licence in their copyright file.
licence=LICENSE
[ "$root" = /usr ] && licence=copyright
[ -f "$root/share/doc/openlock/$licence" ] || fail "$root/share/doc/openlock/$licence not installed"

step "shared library ABI"
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
exports=$(nm -D --defined-only "$so" | awk '$2 != "A" {print $3}' | tr '\n' ' ')
echo "SONAME $soname; NEEDED $needed; exports $exports"
[ "$soname" = libopenlock.so.1 ] || fail "SONAME is '$soname'"
[ "$needed" = "libc.so.6 " ] || fail "NEEDED is '$needed', want only libc.so.6"
[ "$exports" = "openlock@@OPENLOCK_1 " ] || fail "exports are '$exports', want only openlock"

step "man pages"
page_of() { # section: the page as installed, compressed by a package or not
  local page
  for page in "$root/share/man/man$1/openlock.$1" "$root/share/man/man$1/openlock.$1.gz"; do
    [ -f "$page" ] && { printf '%s\n' "$page"; return; }
  done
  fail "openlock($1) not installed"
}
for section in 1 3; do
  page=$(page_of $section)
  warnings=$(zcat -f "$page" | groff -man -t -Tutf8 -ww -z 2>&1 || true)
  [ -z "$warnings" ] || fail "groff warns about openlock($section): $warnings"
  MANWIDTH=80 MANPAGER=cat man -l "$page" >"$work/openlock.$section.txt" 2>/dev/null ||
    fail "man -l openlock.$section"
  grep -q 'SYNOPSIS' "$work/openlock.$section.txt" || fail "openlock($section) has no SYNOPSIS"
done

step "the openlock command"
# Run from the install alone; linked with the static archive, it needs only
# the C library.
tool_needed=$(readelf -d "$root/bin/openlock" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "bin/openlock NEEDED $tool_needed"
[ "$tool_needed" = "libc.so.6 " ] || fail "bin/openlock NEEDED is '$tool_needed', want only libc.so.6"
[ "$("$root/bin/openlock" --version)" = "openlock $version" ] || fail "bin/openlock --version"
"$root/bin/openlock" -n "$work/tool.lock" true || fail "bin/openlock -n FILE true"

if [ "$mode" = holds ]; then
  echo "what $root holds: all checks passed"
  exit 0
fi

# Where the install is the system's own, its users name no path: the
# consumers are built and run with none set.
if [ "$root" = /usr ]; then
  include=() link=() cmake_paths=() runner=()
  unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH
else
  include=(-I"$root/include") link=(-L"$libdir") cmake_paths=(-DCMAKE_PREFIX_PATH="$root")
  runner=(env LD_LIBRARY_PATH="$libdir")
  export PKG_CONFIG_PATH=$pcdir
fi
run() { # a consumer, which checks its lock from another process
  "${runner[@]}" "$1" "$work/lockfile-$(basename "$1")" || fail "$1 did not pass"
}

step "openlock(3)'s example, as it stands on the page, under -std=c99"
zcat -f "$(page_of 3)" | sed -n '/^\.SH EXAMPLES/,/^\.SH/p' | sed -n '/^\.EX/,/^\.EE/p' | sed '/^\.E[XE]$/d' |
  sed -e 's/\\-/-/g' -e 's/\\&//g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g' >"$work/man_example.c"
grep -q 'openlock(' "$work/man_example.c" || fail "no example found in openlock(3)"
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "${include[@]}" "$work/man_example.c" \
  -o "$work/man_example" "${link[@]}" -lopenlock || fail "openlock(3)'s example does not compile"

step "find_package consumers"
cmake -S "$here" -B "$work/cmake" -G Ninja "${cmake_paths[@]}" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake" >/dev/null
for program in consumer_c consumer_c_static consumer_cxx handle_consumer_cxx17 handle_consumer_cxx20; do
  run "$work/cmake/$program"
done
readelf -d "$work/cmake/consumer_c" | grep -q 'libopenlock.so.1' ||
  fail "consumer_c is not linked with libopenlock.so.1"
if readelf -d "$work/cmake/consumer_c_static" | grep -q 'libopenlock'; then
  fail "the static consumer needs libopenlock.so"
fi

step "pkg-config consumers"
[ "$(pkg-config --modversion openlock)" = "$version" ] || fail "pkg-config --modversion"
cflags=$(pkg-config --cflags openlock)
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
grep -q 'needs C++17 or later' "$work/cxx14.err" || fail "C++14 error does not say what it needs: $(head -3 "$work/cxx14.err")"
if readelf -d "$work/pc_c_static" | grep -q 'libopenlock'; then
  fail "the static pkg-config consumer needs libopenlock.so"
fi

if [ "$mode" = installed ]; then
  echo "the install in $root: all checks passed"
  exit 0
fi

step "run paths in the build tree"
# An empty entry (a leading, trailing or doubled ':') would have the loader
# search the current directory, where anything could be planted.
while IFS= read -r -d '' elf; do
  runpath=$(readelf -d "$elf" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  case ":$runpath:" in
  ::) ;;
  *::*) fail "$elf has an empty run path entry: '$runpath'" ;;
  esac
done < <(find "$build" -type f \( -perm -u+x -o -name '*.so*' \) -not -path '*/CMakeFiles/*' -print0)

step "find_package consumers, against the build tree"
cmake -S "$here" -B "$work/buildtree" -G Ninja -Dopenlock_DIR="$build/cmake" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/buildtree" >/dev/null
for program in consumer_c consumer_c_static consumer_cxx; do run "$work/buildtree/$program"; done

step "subproject consumers"
cmake -S "$here" -B "$work/subproject" -G Ninja -DOPENLOCK_SOURCE_DIR="$source" -DBUILD_TESTING=ON \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/subproject" >/dev/null
for program in consumer_c consumer_c_static consumer_cxx; do run "$work/subproject/$program"; done
if cmake --build "$work/subproject" --target help | grep -q '_test'; then
  fail "a subproject build defines openlock's tests"
fi
cmake --install "$work/subproject" --prefix "$work/subproject-prefix" >/dev/null
if [ -n "$(find "$work/subproject-prefix" -name '*openlock*' 2>/dev/null)" ]; then
  fail "a subproject build installs openlock by default"
fi

echo "installed tree: all checks passed"
