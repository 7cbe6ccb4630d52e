#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy (.clang-tidy), cppcheck and GCC's -fanalyzer over the library,
# the command and the examples.  Any finding fails.  Each suppression sits at
# its line, with its reason.
#
#   tests/static_analysis.sh [BUILD_DIR]   (a configured build with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
[ -f "$build/compile_commands.json" ] || cmake --preset dev >/dev/null

mapfile -t cxx < <(git ls-files 'lib/*.cpp' 'tools/*.cpp')
mapfile -t examples_c < <(git ls-files 'examples/*.c')
mapfile -t examples_cxx < <(git ls-files 'examples/*.cpp')
status=0
finding() { printf '%s\n' "$1"; status=1; }

echo "-- clang-tidy"
for file in "${cxx[@]}" "${examples_c[@]}" "${examples_cxx[@]}"; do
  extra=()
  # GCC's default is C++17, so the build names no standard; clang-tidy's is older.
  [[ $file == *.cpp ]] && extra=(--extra-arg=-std=c++17)
  out=$(clang-tidy -quiet -p "$build" "${extra[@]}" "$file" 2>&1) || finding "$out"
  grep -qE 'warning:|error:' <<<"$out" && finding "$out"
done

echo "-- cppcheck"
common=(--enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 --quiet
        -I lib -I tools --suppress=missingIncludeSystem)
cppcheck "${common[@]}" --std=c++17 --language=c++ "${cxx[@]}" "${examples_cxx[@]}" || status=1
cppcheck "${common[@]}" --std=c99 "${examples_c[@]}" || status=1

echo "-- gcc -fanalyzer"
for file in "${cxx[@]}"; do
  g++ -std=c++17 -fanalyzer -Wall -Wextra -Werror -fno-exceptions -fno-rtti -Ilib -Itools -c "$file" -o /dev/null || status=1
done
# Not over examples/*.cpp: GCC 12's analyzer does not yet follow the C++
# standard library (it reports uninitialized values inside std::string's own
# code); clang-tidy and cppcheck check those files.
for file in "${examples_c[@]}"; do
  gcc -std=c99 -fanalyzer -Wall -Wextra -Werror -Ilib -c "$file" -o /dev/null || status=1
done

[ $status = 0 ] && echo "static analysis: no findings"
exit $status
