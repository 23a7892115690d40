#!/bin/bash
# Runs every benchmark: the C++ programs built from bench/bench_*.cpp, the Tcl scripts
# bench/*.tcl and the Python scripts bench/*.py, each of which prints its own ratios against
# a peer measured in the same run.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
for prog in "$build"/bench/bench_*; do
    [ -x "$prog" ] || continue
    echo "== $(basename "$prog")"
    "$prog"
done
for script in "$here"/*.tcl; do
    [ -e "$script" ] || continue
    echo "== $(basename "$script")"
    tclsh "$script" "$build"
done
for script in "$here"/*.py; do
    [ -e "$script" ] || continue
    echo "== $(basename "$script")"
    /usr/bin/python3 "$script" "$build"
done
