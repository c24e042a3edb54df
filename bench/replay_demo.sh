#!/bin/sh
# The demo's session recorded against modemsim (tools/demo.sh with
# SERIAL_TRACE), then plover run again against `linesim --replay` at
# each pace given: prints how long the recorded session took and each replay.
# Usage: sh bench/replay_demo.sh [bin dir] [pace ...]   (default paces: 0 1)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd) || exit 1
[ $# -gt 0 ] && shift
paces=${*:-0 1}

work=$(mktemp -d "${TMPDIR:-/tmp}/replay-bench.XXXXXX") || exit 1
replay=""
cleanup() {
    [ -n "$replay" ] && kill "$replay" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 99' INT TERM HUP

SERIAL_TRACE="$work/demo.trace" DEMO_BIN="$bin" sh "$root/tools/demo.sh" >"$work/demo.out" 2>&1 ||
    { echo "the demo failed:"; tail -n 20 "$work/demo.out"; exit 1; }
# Both ends are in the trace (modemsim's transfers inherit SERIAL_TRACE):
# plover's port is the first claim.
device=$(sed -n '1s/^[^ ]* plover\[[0-9]*\] COM1 claim \(.*\) at [^ ]* [^ ]* [^ ]*$/\1/p' "$work/demo.trace")
recorded=$(awk -v d="$device" '
    $2 ~ /^(plover|xrecv1k|xsend1k)\[/ && $3 == "COM1" && ($4 == "claim" || $4 == "release") { same = ($5 == d) }
    same && $3 == "COM1" { if (first == "") first = $1; last = $1 }
    END { printf "%.3f", last - first }' "$work/demo.trace")
echo "demo session, recorded: $recorded s (plover's first claim to its last release)"

for pace in $paces; do
    rm -rf "$work/run" && mkdir "$work/run" && cp "$root/examples/demo.scr" "$work/run/"
    rm -f "$work/com1"
    "$bin/linesim" --replay "$work/demo.trace" --port "$device" --pace "$pace" -q -A "$work/com1" \
        >/dev/null 2>"$work/replay.err" &
    replay=$!
    until [ -e "$work/com1" ]; do sleep 0.01; done
    start=$(date +%s.%N)
    (cd "$work/run" && PATH="$bin:$PATH" COM1="$work/com1" "$bin/plover" demo >/dev/null 2>&1)
    code=$?
    wait "$replay"
    replay_code=$?
    replay=""
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v p="$pace" -v c="$code" -v r="$replay_code" -v t="$recorded" 'BEGIN {
        printf "replay at --pace %s: %.3f s (%.2f of the recorded time), plover exit %d, replay exit %d\n",
            p, e - s, (e - s) / t, c, r
    }'
    [ "$replay_code" -eq 0 ] || cat "$work/replay.err"
done
