# Sourced by the shell benchmarks: a scratch folder removed at exit, and
# linesim started in the background with its two paths in $a and $b.
# Set before sourcing: name (the scratch folder's prefix).

work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
sim=""
cleanup() {
    [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 99' INT TERM HUP PIPE

# linesim_start LINESIM PATHS_FILE [options...]: sets sim, a and b.
linesim_start() {
    linesim=$1
    paths=$2
    shift 2
    "$linesim" -q -o "$paths" "$@" >/dev/null &
    sim=$!
    tries=0
    until [ -s "$paths" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || { echo "linesim did not start"; exit 1; }
        sleep 0.05
    done
    a=$(sed -n 1p "$paths")
    b=$(sed -n 2p "$paths")
}
