#!/bin/sh
# Runs every libFuzzer harness of a fuzz build for a bounded time, each on a working corpus
# in the build folder seeded from the tree's, and closes with executions and coverage per
# harness.  Usage: run.sh build-fuzz seconds-per-harness
set -eu
# Absolute paths: the spectrum harness lists its folder, which changes the working directory.
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
summary=""
status=0
# fontconfig keeps its caches for the life of the process (the renderer's harness draws text).
LSAN_OPTIONS=suppressions=$here/../view/lsan.supp
export LSAN_OPTIONS
# Every harness the fuzz build made (fuzz_NAME; the replay programs are not harnesses).
for program in "$build"/tests/fuzz_*; do
    h=${program##*/fuzz_}
    case $h in replay_*|*seeds) continue ;; esac
    work=$build/fuzz-corpus/$h
    mkdir -p "$work" "$build/fuzz-artifacts"
    case $h in
        pattern) limits="-timeout=1 -max_len=5200" ;;   # a slow match is a fault
        spectrum|fill) limits="-timeout=10 -max_len=16384" ;;
        render) limits="-timeout=10 -max_len=4200" ;;
        formats_*) limits="-timeout=10 -max_len=40000 -rss_limit_mb=2048" ;;
        serve) limits="-timeout=10 -max_len=4096" ;;
        *) limits="-timeout=10 -max_len=70000" ;;
    esac
    log=$build/fuzz-$h.log
    echo "== fuzz_$h for ${seconds}s"
    if ! "$build/tests/fuzz_$h" -max_total_time="$seconds" $limits -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$h-" "$work" "$here/corpus/$h" >"$log" 2>&1; then
        status=1
        tail -40 "$log"
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    corpus=$(ls "$work" | wc -l)
    summary="$summary$(printf '%-16s %10s executions  %6s edges covered  %6s features  %5s inputs in its working corpus' \
        "fuzz_$h" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$corpus")
"
done
echo "== summary (${seconds}s each)"
printf '%s' "$summary"
exit $status
