#!/bin/sh
# The demo: plover runs examples/demo.scr against a simulated modem and
# remote host, and files go both ways with XMODEM.  Needs the programs in
# build/bin (make builds them there).  Exits 0 when every step worked.
# With --rfc2217, the port is reached through ser2net over RFC 2217.
set -u

network=no
case "${1:-}" in
--rfc2217) network=yes ;;
"") ;;
*) echo "usage: $0 [--rfc2217]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
bin="${DEMO_BIN:-$root/build/bin}"
speed=19200
sent_size=5000

say() { printf '\n== %s\n' "$*"; }
fail() {
    printf '\nDEMO FAILED: %s\n' "$*"
    if [ -s "${work:-}/modem.log" ]; then
        echo "The far end's log:"
        tail -n 40 "$work/modem.log" | indent
    fi
    exit 1
}
indent() { sed -u 's/\r$//; s/^/    /'; }

for p in plover wren xsend1k xrecv1k linesim modemsim; do
    [ -x "$bin/$p" ] || fail "$bin/$p is missing; run make first."
done

work=$(mktemp -d "${TMPDIR:-/tmp}/plover-demo.XXXXXX") || fail "no temporary directory"
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null; done
    for p in $pids; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 99' INT TERM HUP PIPE

mkdir "$work/local" "$work/remote"
# Debian installs ser2net in /usr/sbin.
PATH="$bin:$PATH:/usr/sbin"
export PATH

say "Step 1: a serial line. linesim joins two pseudo-terminals and paces them at $speed bps."
linesim -q -b "$speed" -t 120 -o "$work/paths" -A "$work/com1" -B "$work/far" \
    -l "$work/line" >/dev/null &
pids="$pids $!"
tries=0
until [ -s "$work/paths" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || fail "linesim did not start"
    sleep 0.05
done
echo "    Our end (COM1): $(sed -n 1p "$work/paths"); the far end: $(sed -n 2p "$work/paths")."
com1="$work/com1"

if [ "$network" = yes ]; then
    command -v ser2net >/dev/null 2>&1 || fail "ser2net is not installed (apt-get install ser2net)"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    say "Step 1b: ser2net serves our end on 127.0.0.1:$port with RFC 2217 (its telnet(rfc2217) accepter)."
    printf '%%YAML 1.1\n---\nconnection: &com1\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%s\n  connector: serialdev,%s,%sn81,local\n' \
        "$port" "$(sed -n 1p "$work/paths")" "$speed" >"$work/ser2net.yaml"
    ser2net -n -d -c "$work/ser2net.yaml" >"$work/ser2net.log" 2>&1 &
    pids="$pids $!"
    hex=$(printf '%04X' "$port")
    tries=0
    until grep -q ":$hex 00000000:0000 0A" /proc/net/tcp; do
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || fail "ser2net did not start"
        sleep 0.05
    done
    # A pty has no modem lines and ser2net reports them all down: ,local.
    com1="rfc2217://127.0.0.1:$port,local"
    echo "    COM1=$com1"
fi

say "Step 2: the far end. modemsim plays a modem (555-0000 busy, 555-1234 answers) and a host."
head -c "$sent_size" /dev/urandom >"$work/remote/hello.bin"
modemsim -t 120 -w 0.5 -a 555-1234 -b 555-0000 -u demo -p plover \
    --banner "Welcome to the demo host." --prompt "remote> " -C "$work/remote" \
    -c "download=xsend1k 1 $speed 1 hello.bin" \
    -c "upload=xrecv1k 1 $speed 1 back.bin" \
    "$work/far" >"$work/modem.log" 2>&1 &
pids="$pids $!"
echo "    The host has hello.bin ($sent_size random bytes) for us to fetch."

say "Step 3: wren checks the script examples/demo.scr without touching a port."
cp "$root/examples/demo.scr" "$work/local/"
cd "$work/local" || fail "no work directory"
wren demo >"$work/wren.log" 2>&1
wren_code=$?
statements=$(grep -c '^[0-9][0-9][0-9] ' "$work/wren.log")
echo "    wren lists every line; the $statements statements are numbered from 000:"
grep '^[0-9][0-9][0-9] ' "$work/wren.log" | head -n 4 | indent
echo "        ..."
tail -n 3 "$work/wren.log" | grep -v '^$' | indent
# An unlisted label leaves wren's exit code at 0: its report says so.
[ "$wren_code" -eq 0 ] && ! grep -q '^Unlisted label' "$work/wren.log" ||
    fail "wren found errors in demo.scr (exit code $wren_code)"

say "Step 4: plover runs the script: dial, log in, fetch a file, send it back, hang up."
echo "    (What plover prints follows; the lines it shows from the line are the modem's"
echo "    and the host's, and the transfer programs print their progress.)"
# timeout ends plover and any transfer it started if the run hangs.
{ COM1="$com1" timeout -k 5 90 plover demo </dev/null; echo $? >"$work/plover.code"; } 2>&1 |
    indent
code=$(cat "$work/plover.code")

say "Step 5: checking the results."
[ "$code" -ne 124 ] || fail "plover did not finish within 90 seconds"
[ "$code" -eq 0 ] || fail "plover ended with exit code $code (see the codes in examples/demo.scr)"
echo "    plover ended with exit code 0: the script reached its last Quit."
received="$work/local/received.bin"
back="$work/remote/back.bin"
[ -f "$received" ] || fail "no received.bin"
size=$(wc -c <"$received")
head -c "$sent_size" "$received" | cmp -s - "$work/remote/hello.bin" ||
    fail "received.bin differs from the host's hello.bin"
fill=$(tail -c +"$((sent_size + 1))" "$received" | tr -d '\032' | wc -c)
[ "$fill" -eq 0 ] || fail "received.bin has other bytes than fill after the data"
echo "    received.bin holds the host's $sent_size bytes unchanged, plus $((size - sent_size)) fill bytes"
echo "    (XMODEM sends whole blocks, and the last one is padded with Ctrl-Z)."
cmp -s "$received" "$back" || fail "the host's back.bin differs from what we sent"
echo "    The host's back.bin is byte for byte the $size bytes we sent back."

say "Demo done: every step worked."
