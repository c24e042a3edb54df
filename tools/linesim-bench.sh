#!/bin/sh
# Prints how long linesim takes to carry a burst at a paced bit rate, next to
# the time a real 8N1 line needs (10 bit times a byte).
# Usage: sh tools/linesim-bench.sh [bin dir] [bps] [bytes]
set -u
bin=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}
bps=${2:-9600}
bytes=${3:-4800}
name=linesim-bench
. "$(dirname "$0")/linesim-start.sh"

linesim_start "$bin/linesim" "$work/paths" -b "$bps" -t 120
head -c "$bytes" /dev/urandom >"$work/sent"
# The reader takes exactly the burst, then the clock stops.
start=$(date +%s.%N)
head -c "$bytes" <"$b" >"$work/got" &
reader=$!
cat "$work/sent" >"$a"
wait "$reader"
end=$(date +%s.%N)
cmp -s "$work/sent" "$work/got" || { echo "the burst arrived changed"; exit 1; }
awk -v s="$start" -v e="$end" -v n="$bytes" -v r="$bps" 'BEGIN {
    printf "linesim: %d bytes at %d bps took %.3f s (an 8N1 line: %.3f s)\n", n, r, e - s, n * 10 / r
}'
