#!/bin/bash
# Runs every benchmark: the C++ programs built from bench/bench_*.cpp, the Tcl scripts
# bench/*.tcl and the Python scripts bench/*.py (Debian's python3, which has numpy), each of
# which prints its own ratios against a peer measured in the same run.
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
    if ! /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
        echo "left out: /usr/bin/python3 has no numpy (python3-numpy)"
        continue
    fi
    /usr/bin/python3 "$script" "$build"
done
