#!/bin/sh
# Runs same.tcl under two interpreters, each in a fresh folder, and fails on any difference in
# what they print.  Usage: compare.sh TCLSH-A TCLSH-B (the build folder from VARAVODEDEDOR_BUILD)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${VARAVODEDEDOR_BUILD:-$here/../../../build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/same.a" "$tmp/same.b"
"$1" "$here/same.tcl" "$build" "$tmp/same.a" >"$tmp/a.out" 2>&1
"$2" "$here/same.tcl" "$build" "$tmp/same.b" >"$tmp/b.out" 2>&1
diff -u "$tmp/a.out" "$tmp/b.out" >&2
echo "$1 and $2 print the same $(wc -l <"$tmp/a.out") lines"
