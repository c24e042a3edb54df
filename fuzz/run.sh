#!/bin/sh
# Builds the fuzz targets, replays every kept crash input (fuzz/regress/),
# then fuzzes each target for a bounded time from its seed corpus.  Fails
# when any target crashes, leaks, trips a sanitizer or stalls on an input.
# Usage: fuzz/run.sh [seconds per target] [output directory] [target...]
set -eu
command -v "${CXX_FUZZ:-clang++}" >/dev/null || { echo "clang++ not found: no fuzzing"; exit 77; }
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
out=${2:-$root/build-fuzz}
shift 2 2>/dev/null || shift $#
targets=${*:-script xrecv xsend emu keys trace telnet}
"$root/fuzz/build.sh" "$out" >/dev/null

failed=""
for t in $targets; do
    bin="$out/${t}_fuzz"
    case $t in
        emu | xrecv) max_len=8192 ;;
        *) max_len=4096 ;;
    esac
    # Inputs that once crashed: each must now run clean.
    if [ -d "$root/fuzz/regress/$t" ] && [ -n "$(ls -A "$root/fuzz/regress/$t")" ]; then
        if ! "$bin" -timeout=10 "$root/fuzz/regress/$t"/* >"$out/$t.regress.log" 2>&1; then
            echo "$t: a kept crash input fails again; see $out/$t.regress.log"
            failed="$failed $t"
            continue
        fi
    fi
    # New finds go to a work corpus outside the tree; the seeds stay as they are.
    mkdir -p "$out/corpus/$t" "$out/artifacts"
    if "$bin" "$out/corpus/$t" "$root/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
        -max_len=$max_len -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$t-" >"$out/$t.log" 2>&1; then
        echo "$t: $(grep -E '^stat::number_of_executed_units' "$out/$t.log" | awk '{print $2}') runs" \
             "in ${seconds} s, no crash"
    else
        echo "$t: CRASH; log $out/$t.log, input in $out/artifacts/ (keep it in fuzz/regress/$t/)"
        grep -E 'ERROR|SUMMARY|==[0-9]+==' "$out/$t.log" | head -5
        failed="$failed $t"
    fi
done
[ -z "$failed" ] || { echo "failed:$failed"; exit 1; }
