#!/bin/sh
# Configures the source tree as a machine without GoogleTest and Google Benchmark would, and
# builds the package there: the test frameworks must stay build dependencies of the suites
# alone.  Usage: bare.sh source-folder
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake -S "$src" -B "$tmp/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$tmp/configure.log"
grep -q "GoogleTest not found: the tests are left out" "$tmp/configure.log"
grep -q "Google Benchmark not found: the benchmarks are left out" "$tmp/configure.log"
cmake --build "$tmp/build" -j 2 >/dev/null
test -f "$tmp/build/libvaravodededor.so.1"
echo "configured and built without the test frameworks"
