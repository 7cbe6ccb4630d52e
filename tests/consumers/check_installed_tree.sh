#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a scratch prefix and checks what a user gets:
# the shared library's ABI, the man pages, the documentation's references,
# and consumers of each kind of copy: the installed prefix (check_consumers.sh:
# find_package and pkg-config, shared and static, the man page's example, the
# command), the build tree's own CMake package, and openlock as a subproject.
#
#   check_installed_tree.sh SOURCE_DIR BUILD_DIR WORK_DIR CC CXX VERSION COMMAND_LINK
# (COMMAND_LINK: static-pie or dynamic, as check_consumers.sh has it)
set -euo pipefail

source=$1 build=$2 work=$3 cc=$4 cxx=$5 version=$6 command_link=$7
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

step() { printf '== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

so=$(find "$prefix" -name 'libopenlock.so.1.*' -type f | head -n 1)
archive=$(find "$prefix" -name libopenlock.a | head -n 1)
pcdir=$(dirname "$(find "$prefix" -name openlock.pc | head -n 1)")
[ -f "$so" ] && [ -f "$archive" ] && [ -d "$pcdir" ] || fail "library, archive or openlock.pc not installed"
[ -f "$prefix/include/openlock.h" ] && [ -f "$prefix/include/openlock.hpp" ] ||
  fail "openlock.h or openlock.hpp not installed"
[ -L "$(dirname "$so")/libopenlock.so.1" ] && [ -L "$(dirname "$so")/libopenlock.so" ] || fail "missing symlinks"

step "run paths in the build tree"
# An empty entry (a leading, trailing or doubled ':') would have the loader
# search the current directory, where anything could be planted.
while IFS= read -r -d '' elf; do
  # A script (the installed uninstall, say) is no ELF file and has none.
  runpath=$(readelf -d "$elf" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p') ||
    continue
  case ":$runpath:" in
  ::) ;;
  *::*) fail "$elf has an empty run path entry: '$runpath'" ;;
  esac
done < <(find "$build" -type f \( -perm -u+x -o -name '*.so*' \) -not -path '*/CMakeFiles/*' -print0)

step "shared library ABI"
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
exports=$(nm -D --defined-only "$so" | awk '$2 != "A" {print $3}' | tr '\n' ' ')
echo "SONAME $soname; NEEDED $needed; exports $exports"
[ "$soname" = libopenlock.so.1 ] || fail "SONAME is '$soname'"
[ "$needed" = "libc.so.6 " ] || fail "NEEDED is '$needed', want only libc.so.6"
[ "$exports" = "openlock@@OPENLOCK_1 " ] || fail "exports are '$exports', want only openlock"

step "man pages"
for section in 1 3; do
  page=$(find "$prefix" -path "*man$section/openlock.$section" | head -n 1)
  [ -f "$page" ] || fail "openlock($section) not installed"
  warnings=$(groff -man -t -Tutf8 -ww -z "$page" 2>&1 || true)
  [ -z "$warnings" ] || fail "groff warns about openlock($section): $warnings"
  MANWIDTH=80 MANPAGER=cat man -l "$page" >"$work/openlock.$section.txt" 2>/dev/null ||
    fail "man -l openlock.$section"
  grep -q 'SYNOPSIS' "$work/openlock.$section.txt" || fail "openlock($section) has no SYNOPSIS"
done

step "the installed documentation's references"
python3 "$source/tests/packaging/check_doc_references.py" "$prefix/share/doc/openlock" \
  "$prefix"/share/man/man*/openlock.? || fail "the installed documentation points at what is not there"

run() { # a consumer; the shared library is found through LD_LIBRARY_PATH
  LD_LIBRARY_PATH="$(dirname "$so")" "$1" "$work/lockfile-$(basename "$1")" || fail "$1 did not pass"
}

# What a program built against the installed prefix gets, and the command.
"$here/check_consumers.sh" "$prefix" "$work/consumers" "$cc" "$cxx" "$version" "$command_link"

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
