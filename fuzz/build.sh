#!/bin/sh
# Builds the libFuzzer targets with clang++, AddressSanitizer and UBSan,
# apart from the main build.  Usage: fuzz/build.sh [output directory]
# (default: build-fuzz at the top of the tree).  Objects are rebuilt only
# when a source or a header of the tree is newer.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
CXX=${CXX_FUZZ:-clang++}
mkdir -p "$out/obj"
flags="-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=undefined -I$root -Wall -Wextra -Wshadow -Wformat=2"
newest_header=$(ls -t "$root"/platform/*.h "$root"/platform/host/*.h "$root"/serial/*.h "$root"/script/*.h "$root"/check/*.h \
                  "$root"/xmodem/*.h "$root"/emu/*.h "$root"/fuzz/*.h | head -n 1)

lib="-fsanitize=fuzzer-no-link"
{
    echo "machine $root/platform/machine.cpp $lib"
    echo "file $root/platform/file.cpp $lib"
    echo "script_trace $root/platform/script_trace.cpp $lib"
    echo "sim $root/platform/sim.cpp $lib"
    echo "keys $root/platform/keys.cpp $lib"
    echo "trace_format $root/platform/trace_format.cpp $lib"
    echo "serial $root/serial/serial.cpp $lib"
    echo "lang $root/script/lang.cpp $lib"
    echo "plover $root/script/plover.cpp $lib"
    echo "execute $root/script/execute.cpp $lib -Dexecute_script=real_execute_script"
    echo "wren $root/check/wren.cpp $lib"
    for f in block front send recv programs; do echo "xm_$f $root/xmodem/$f.cpp $lib"; done
    echo "emu_file $root/emu/emu_file.cpp $lib"
    echo "kestrel $root/emu/kestrel.cpp $lib"
    for f in net telnet tty termios2; do echo "host_$f $root/platform/host/$f.cpp $lib"; done
    for t in script xrecv xsend emu keys trace telnet; do echo "${t}_fuzz $root/fuzz/${t}_fuzz.cpp -fsanitize=fuzzer"; done
} > "$out/sources"
export out flags CXX newest_header
# Two at a time: the machine is shared.
xargs -P 2 -L 1 sh -c '
        obj="$out/obj/$0.o"
        if [ ! -f "$obj" ] || [ "$1" -nt "$obj" ] || [ "$newest_header" -nt "$obj" ]; then
            $CXX $flags $2 $3 -c "$1" -o "$obj" || exit 255
        fi' < "$out/sources"

o="$out/obj"
sim="$o/machine.o $o/file.o $o/script_trace.o $o/trace_format.o $o/sim.o"
xm="$o/xm_block.o $o/xm_front.o $o/xm_send.o $o/xm_recv.o $o/xm_programs.o $o/serial.o $sim"
link() {
    name=$1
    shift
    # shellcheck disable=SC2086
    $CXX $flags -fsanitize=fuzzer "$o/${name}_fuzz.o" "$@" -o "$out/${name}_fuzz"
}
link script $o/lang.o $o/plover.o $o/execute.o $o/wren.o $o/serial.o $sim
link xrecv $xm
link xsend $xm
link emu $o/emu_file.o $o/kestrel.o $sim
link keys $o/keys.o
link trace $o/trace_format.o
link telnet $o/host_net.o $o/host_telnet.o $o/host_tty.o $o/host_termios2.o
echo "fuzz targets in $out"
