#!/usr/bin/env bash
# Speed and memory of whole decoding runs beside minimodem, on generated
# 44100 Hz mono recordings of several lengths.
#
#   bench/run_speed_bench.sh [BUILD_DIR]
#
# Environment: TW_BENCH_MINUTES (default "1 10 60"), TW_BENCH_REPEATS
# (default 3; the median is shown), TW_BENCH_SCALE_MINUTES (the length of
# the thread-scaling and two-core tables, default 10), TW_BENCH_CORES (the
# two processors of the pinned table, default "0,1").
#
# Every row runs minimodem (--rx -q -f tape.wav -M 2400 -S 1200 1200) and
# tarnwick (-q -t -o) in turn, repeat by repeat, so a change in the load
# of the machine touches both. Peak memory is the largest resident set
# (/usr/bin/time), shown per input sample.
set -euo pipefail

. "$(dirname "$0")/bench_tools.sh"
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 2; }
command -v minimodem > /dev/null || { echo "needs minimodem" >&2; exit 2; }
command -v taskset > /dev/null || { echo "needs taskset" >&2; exit 2; }

minutes=${TW_BENCH_MINUTES:-1 10 60}
repeats=${TW_BENCH_REPEATS:-3}
scale_minutes=${TW_BENCH_SCALE_MINUTES:-10}
cores=${TW_BENCH_CORES:-0,1}

work=$(mktemp -d /tmp/tw_speed_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A recording of about $1 minutes: 5 s of leader, then a 256-byte block
# every 2.96 s (the ten-minute tape of run_e2e_bench.sh, scaled).
make_tape() {
  local m=$1
  [ -f "tape$m.wav" ] && return
  head -c $((m * 5140)) < <(seq 1 2000000) > "data$m.bin"
  "$tapegen" --bytes "data$m.bin" --name BENCH --noise 0.01 --hiss 0.005 "tape$m.wav" > "tapegen$m.txt"
}
frames_of() { sed -n 's/.*: \([0-9]*\) frames at.*/\1/p' "tapegen$1.txt"; }

# Runs a command once; prints "wall_seconds peak_kbytes".
measure() {
  /usr/bin/time -f "%e %M" -o time.txt "$@" > run.out 2>&1 || {
    echo "failed: $*" >&2
    tail -n 5 run.out >&2
    return 1
  }
  cat time.txt
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# bench PREFIX MINUTES: for each repeat, minimodem and then every tarnwick
# configuration in $configs ("LABEL|THREADS|OPTIONS", THREADS empty: default);
# PREFIX (e.g. "taskset -c 0,1") goes before every command. Leaves
# $results/<label>.wall and .peak, and mm.wall.
bench() {
  local prefix=$1 m=$2
  shift 2
  results=$work/res.$RANDOM
  mkdir -p "$results"
  for ((r = 0; r < repeats; r++)); do
    set -- $(measure $prefix minimodem --rx -q -f "tape$m.wav" -M 2400 -S 1200 1200)
    echo "$1" >> "$results/mm.wall"
    for cfg in "${configs[@]}"; do
      local label threads opts
      IFS='|' read -r label threads opts <<< "$cfg"
      # shellcheck disable=SC2086
      set -- $(measure env ${threads:+TW_THREADS=$threads} $prefix "$tarnwick" -q -! $opts -t out.frexo -o out.csw "tape$m.wav")
      tail -n 1 run.out | grep -q '^OK\.$' || { echo "tarnwick $label did not succeed" >&2; exit 1; }
      echo "$1" >> "$results/$label.wall"
      echo "$2" >> "$results/$label.peak"
    done
  done
}

row() {  # label frames
  local label=$1 n=$2 mm tw peak
  mm=$(median < "$results/mm.wall")
  tw=$(median < "$results/$label.wall")
  peak=$(median < "$results/$label.peak")
  awk -v l="$label" -v mm="$mm" -v tw="$tw" -v k="$peak" -v n="$n" 'BEGIN {
    printf "| %-22s | %8.2f s | %8.2f s | %6.1fx | %8.0f MB | %5.1f |\n", l, tw, mm, mm / tw, k / 1024, k * 1024 / n }'
}
header() {
  echo "| run                    |     wall   | minimodem  | faster |  peak mem   | B/smp |"
  echo "|---|---|---|---|---|---|"
}

echo "machine: $(nproc) processors available, $(uptime | sed 's/.*load average/load average/')"
echo "repeats: $repeats (medians shown)"

# Cost against length, every processor.
for m in $minutes; do
  make_tape "$m"
  n=$(frames_of "$m")
  configs=("default||" "-s pll||-s pll" "-s walk||-s walk")
  bench "" "$m"
  echo
  echo "### $m minutes ($n samples at 44100 Hz), all processors"
  header
  for c in "${configs[@]}"; do row "${c%%|*}" "$n"; done
done

# Thread scaling.
make_tape "$scale_minutes"
n=$(frames_of "$scale_minutes")
configs=()
for method in default pll walk; do
  opt=""
  [ "$method" != default ] && opt="-s $method"
  for t in 1 2 4 8; do configs+=("$method, TW_THREADS=$t|$t|$opt"); done
done
bench "" "$scale_minutes"
echo
echo "### $scale_minutes minutes, thread scaling"
header
for c in "${configs[@]}"; do row "${c%%|*}" "$n"; done

# Two processors.
configs=("default||" "-s pll||-s pll" "-s walk||-s walk")
bench "taskset -c $cores" "$scale_minutes"
echo
echo "### $scale_minutes minutes, pinned to processors $cores (taskset), both programs"
header
for c in "${configs[@]}"; do row "${c%%|*}" "$n"; done
# The rescue's peak against length: it reads each piece from the file, so
# its memory should not grow with the recording (TW_BENCH_RESCUE_MINUTES,
# default "10 60 120"; one run each, --jobs 1 and the default).
rescue=$build/tarnwick-rescue
echo
echo "### tarnwick-rescue, peak memory against length"
echo "| minutes | jobs    |     wall   |   CPU      |  peak mem   | CPU / minimodem's |"
echo "|---|---|---|---|---|---|"
for m in ${TW_BENCH_RESCUE_MINUTES:-10 60 120}; do
  make_tape "$m"
  /usr/bin/time -f "%U %S" -o time.txt minimodem --rx -q -f "tape$m.wav" -M 2400 -S 1200 1200 \
    > /dev/null 2>&1 || true
  read -r mm_user mm_sys < time.txt
  for jobs in 1 default; do
    opts=""
    [ "$jobs" = 1 ] && opts="--jobs 1"
    # shellcheck disable=SC2086
    /usr/bin/time -f "%e %U %S %M" -o time.txt "$rescue" -q --force $opts -o resc "tape$m.wav" \
      > run.out 2>&1 || true
    read -r wall user sys peak < time.txt
    awk -v m="$m" -v j="$jobs" -v w="$wall" -v u="$user" -v s="$sys" -v k="$peak" \
      -v mm="$mm_user" -v ms="$mm_sys" 'BEGIN {
      printf "| %7s | %-7s | %8.2f s | %8.2f s | %8.0f MB | %5.2fx |\n", m, j, w, u + s, k / 1024,
        (u + s) / (mm + ms) }'
  done
done
