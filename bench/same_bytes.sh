#!/bin/sh
# Whether two builds of xsend1k and xrecv1k put the same bytes on the line
# and print the same texts: one transfer of the same file with each pair
# through linesim (unpaced, logged), then the logs' bytes in both directions
# (time stamps left out), both programs' output and exit codes, and the
# received files are compared.  Timing may differ; nothing else should.
# Usage: sh bench/same_bytes.sh BEFORE_BIN AFTER_BIN [bytes, default 4 MiB]
# Both transfers use AFTER_BIN's linesim, so the line is the same.
set -u
[ $# -ge 2 ] || { echo "usage: same_bytes.sh BEFORE_BIN AFTER_BIN [bytes]" >&2; exit 2; }
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
bytes=${3:-4194304}
name=same_bytes
. "$(dirname "$0")/../tools/linesim-start.sh"

head -c "$bytes" /dev/urandom >"$work/source.bin"

# One transfer with the programs in $1, everything kept in $work/$2/.
transfer() {
    out="$work/$2"
    mkdir "$out"
    linesim_start "$after/linesim" "$out/paths" -t 300 -l "$out/line"
    (COM1=$a "$1/xsend1k" 1 57600 1 "$work/source.bin" >"$out/send.out" 2>&1
     echo $? >"$out/send.code") &
    sender=$!
    # The receiver starts after the sender holds the line.
    sleep 0.1
    # Run where it writes, so both print the same file name.
    (cd "$out" && COM1=$b "$1/xrecv1k" 1 57600 1 received.bin >recv.out 2>&1)
    echo $? >"$out/recv.code"
    wait "$sender"
    # The logs are whole once linesim has ended.
    kill "$sim"
    wait "$sim"
    sim=""
    for d in ab ba; do
        awk '!/^#/ { for (i = 2; i <= NF; i++) print $i }' "$out/line-$d.log" >"$out/$d.bytes"
    done
}

transfer "$before" before
transfer "$after" after

same=yes
for f in ab.bytes ba.bytes send.out recv.out send.code recv.code received.bin; do
    if cmp -s "$work/before/$f" "$work/after/$f"; then
        echo "same:    $f"
    else
        echo "DIFFERS: $f"
        case $f in *.out) diff "$work/before/$f" "$work/after/$f" | head -10 ;; esac
        same=no
    fi
done
echo "line bytes A->B $(wc -l <"$work/after/ab.bytes"), B->A $(wc -l <"$work/after/ba.bytes");" \
     "exit codes $(cat "$work/after/send.code") and $(cat "$work/after/recv.code")"
cmp -s "$work/source.bin" "$work/after/received.bin" && echo "the file arrived whole" ||
    echo "received file: $(wc -c <"$work/after/received.bin") bytes (padded to whole blocks)"
[ "$same" = yes ] && echo "before and after: the same bytes and texts" && exit 0
exit 1
