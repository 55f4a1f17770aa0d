#!/bin/sh
# Times whole runs of the three sync methods and of a run with inspection
# files on one generated ten-minute tape, so their costs can be compared.
#
#   bench/run_methods_bench.sh [BUILD_DIR]
set -eu

. "$(dirname "$0")/bench_tools.sh"

work=$(mktemp -d /tmp/tw_methods_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
seq 1 20000 | head -c 51400 > data.bin
"$tapegen" --bytes data.bin --name BENCH --noise 0.01 --hiss 0.005 tape.wav

run() {
  label=$1
  shift
  rm -rf out.frexo insp && mkdir insp
  /usr/bin/time -f "%e %M" -o time.txt "$tarnwick" -q -t out.frexo "$@" tape.wav > run.out
  tail -n 1 run.out | grep -q '^OK\.$' || { echo "$label failed:" >&2; tail -n 5 run.out >&2; exit 1; }
  set -- $(cat time.txt)
  printf '%-28s %8s s %8s MB\n' "$label" "$1" "$(($2 / 1024))"
}

run "freq (default)"
run "freq, --inspect-dir" --inspect-dir insp
run "pll, auto phase" -s pll
run "pll, fixed phase 0" -s pll -p 0
run "walk, auto phase" -s walk
run "walk, fixed phase 0" -s walk -p 0
