#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The version lives in the top project() call; everything that states it
# again must agree with it: the manual pages' footers, the Debian changelog,
# CHANGELOG.md and the version macros of <openlock.h>.  (The command's -V and the pkg-config file are generated
# from it.)
#
#   check_version_agrees.sh SOURCE_DIR VERSION
set -euo pipefail
source=$1 version=$2
status=0
disagree() { printf 'FAILED: %s says %s, the project is %s\n' "$1" "$2" "$version" >&2; status=1; }

for page in "$source"/man/openlock.1 "$source"/man/openlock.3; do
  said=$(sed -n 's/^\.TH [^ ]* [0-9] [^ ]* "openlock \([^"]*\)".*/\1/p' "$page")
  [ "$said" = "$version" ] || disagree "$(basename "$page")" "'$said'"
done
said=$(sed -n '1s/^openlock (\([^-)]*\)-[^)]*).*/\1/p' "$source/debian/changelog")
[ "$said" = "$version" ] || disagree debian/changelog "'$said'"
grep -q "^## \[$version\] - " "$source/CHANGELOG.md" || disagree CHANGELOG.md "no '## [$version] - DATE' entry"
said=$(for part in MAJOR MINOR PATCH; do
  sed -n "s/^#define OPENLOCK_VERSION_$part \([0-9]*\)$/\1/p" "$source/lib/openlock.h"
done | paste -sd.)
[ "$said" = "$version" ] || disagree lib/openlock.h "'$said'"
[ $status = 0 ] && echo "version $version: the manual pages, debian/changelog, CHANGELOG.md and openlock.h agree"
exit $status
