#!/usr/bin/env bash
# Speed and memory of whole decoding runs beside minimodem, on generated
# 44100 Hz mono recordings of several lengths.
#
#   bench/run_speed_bench.sh [BUILD_DIR]
#
# Environment: TW_BENCH_MINUTES (default "10 60"), TW_BENCH_REPEATS
# (default 3; the median is shown), TW_BENCH_CORES (the two processors of
# the pinned tables, default "0,1"), TW_BENCH_RESCUE=1 (a row for
# tarnwick-rescue too), TW_BENCH_SCALE=1 (a thread-scaling table at
# TW_BENCH_SCALE_MINUTES, default 10), TW_BENCH_NOISY=0 (skips the noisy
# long-span table).
#
# Every table runs minimodem (--rx -q -f tape.wav -M 2400 -S 1200 1200) and
# each program in turn, repeat by repeat, so a change in the load of the
# machine touches both; the ratios are of medians of those alternating
# runs. Wall and CPU (user + system) times and the peak resident set come
# from /usr/bin/time; the peak is also shown per input sample. Every length
# is measured on all processors and pinned to two (taskset, both programs).
set -euo pipefail

. "$(dirname "$0")/bench_tools.sh"
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 2; }
command -v minimodem > /dev/null || { echo "needs minimodem" >&2; exit 2; }
command -v taskset > /dev/null || { echo "needs taskset" >&2; exit 2; }

minutes=${TW_BENCH_MINUTES:-10 60}
repeats=${TW_BENCH_REPEATS:-3}
scale_minutes=${TW_BENCH_SCALE_MINUTES:-10}
cores=${TW_BENCH_CORES:-0,1}
rescue=$build/tarnwick-rescue
if [ "${TW_BENCH_RESCUE:-0}" = 1 ]; then
  [ -x "$rescue" ] || { echo "missing $rescue (build it first)" >&2; exit 2; }
fi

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

# Runs a command once; prints "wall_seconds cpu_seconds peak_kbytes".
measure() {
  /usr/bin/time -f "%e %U %S %M" -o time.txt "$@" > run.out 2>&1 || {
    echo "failed: $*" >&2
    tail -n 5 run.out >&2
    return 1
  }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' time.txt
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# bench PREFIX TAPE: for each repeat, minimodem and then every configuration
# in $configs ("LABEL|THREADS|PROGRAM|OPTIONS": THREADS empty for the
# default; PROGRAM tarnwick or rescue); PREFIX (e.g. "taskset -c 0,1") goes
# before every command. Leaves $results/<label>.{wall,cpu,peak} and mm.*.
bench() {
  local prefix=$1 tape=$2
  results=$work/res.$RANDOM
  mkdir -p "$results"
  load_before=$(cut -d' ' -f1 /proc/loadavg)
  for ((r = 0; r < repeats; r++)); do
    # shellcheck disable=SC2086
    set -- $(measure $prefix minimodem --rx -q -f "$tape" -M 2400 -S 1200 1200)
    echo "$1" >> "$results/mm.wall"
    echo "$2" >> "$results/mm.cpu"
    for cfg in "${configs[@]}"; do
      local label threads prog opts
      IFS='|' read -r label threads prog opts <<< "$cfg"
      if [ "$prog" = rescue ]; then
        rm -f res.uef res.csw res.json
        # shellcheck disable=SC2086
        set -- $(measure env ${threads:+TW_THREADS=$threads} $prefix "$rescue" --force $opts -o res "$tape")
      else
        # shellcheck disable=SC2086
        set -- $(measure env ${threads:+TW_THREADS=$threads} $prefix "$tarnwick" -q -! $opts -t out.frexo -o out.csw "$tape")
        tail -n 1 run.out | grep -q '^OK\.$' || { echo "tarnwick $label did not succeed" >&2; exit 1; }
      fi
      echo "$1" >> "$results/$label.wall"
      echo "$2" >> "$results/$label.cpu"
      echo "$3" >> "$results/$label.peak"
    done
  done
  load_after=$(cut -d' ' -f1 /proc/loadavg)
}

row() {  # label frames
  local label=$1 n=$2
  awk -v l="$label" -v n="$n" \
    -v mm="$(median < "$results/mm.wall")" -v mmc="$(median < "$results/mm.cpu")" \
    -v tw="$(median < "$results/$label.wall")" -v twc="$(median < "$results/$label.cpu")" \
    -v k="$(median < "$results/$label.peak")" 'BEGIN {
    printf "| %-22s | %7.2f s | %7.2f s | %7.2f s | %7.2f s | %6.1fx | %6.1fx | %7.0f MB | %5.1f |\n",
      l, tw, twc, mm, mmc, mm / tw, mmc / twc, k / 1024, k * 1024 / n }'
}
header() {  # title
  echo
  echo "### $1 (load average $load_before before, $load_after after)"
  echo "| run                    |    wall   |    CPU    | minimodem | mm CPU    | faster | CPU ratio |   peak     | B/smp |"
  echo "|---|---|---|---|---|---|---|---|---|"
}

methods=("default||tarnwick|" "-s pll||tarnwick|-s pll" "-s walk||tarnwick|-s walk")
[ "${TW_BENCH_RESCUE:-0}" = 1 ] && methods+=("tarnwick-rescue||rescue|")

echo "machine: $(nproc) processors available, $(uptime | sed 's/.*load average/load average/')"
echo "repeats: $repeats (medians shown)"

# Every length: all processors, then two.
for m in $minutes; do
  make_tape "$m"
  n=$(frames_of "$m")
  configs=("${methods[@]}")
  bench "" "tape$m.wav"
  header "$m minutes ($n samples at 44100 Hz), all processors"
  for c in "${configs[@]}"; do row "${c%%|*}" "$n"; done
  bench "taskset -c $cores" "tape$m.wav"
  header "$m minutes, pinned to processors $cores (taskset), both programs"
  for c in "${configs[@]}"; do row "${c%%|*}" "$n"; done
done

# A noisy recording whose long data span asks for many odd-run insertions
# (the PLL method's repair): the cost of an insertion must not grow with
# the number of them.
if [ "${TW_BENCH_NOISY:-1}" = 1 ]; then
  for bytes in 3000 6000 12000; do
    head -c $bytes < <(seq 1 2000000) > "noisy$bytes.bin"
    "$tapegen" --bytes "noisy$bytes.bin" --raw --noise 0.5 --seed 3 "noisy$bytes.wav" > "tapegen_noisy$bytes.txt"
  done
  for bytes in 3000 6000 12000; do
    n=$(sed -n 's/.*: \([0-9]*\) frames at.*/\1/p' "tapegen_noisy$bytes.txt")
    configs=("-s pll, $bytes bytes||tarnwick|-s pll")
    bench "" "noisy$bytes.wav"
    "$tarnwick" -s pll -! -t out.frexo "noisy$bytes.wav" | sed -n 's/.*Inserted \([0-9]*\) atoms.*/\1/p' > inserted.txt
    header "noisy long data span: $bytes bytes in one block, noise 0.5 ($n samples), $(cat inserted.txt) atoms inserted"
    for c in "${configs[@]}"; do row "${c%%|*}" "$n"; done
  done
fi

# Thread scaling, when asked.
if [ "${TW_BENCH_SCALE:-0}" = 1 ]; then
  make_tape "$scale_minutes"
  n=$(frames_of "$scale_minutes")
  configs=()
  for method in default pll walk; do
    opt=""
    [ "$method" != default ] && opt="-s $method"
    for t in 1 2 4 8; do configs+=("$method, TW_THREADS=$t|$t|tarnwick|$opt"); done
  done
  bench "" "tape$scale_minutes.wav"
  header "$scale_minutes minutes, thread scaling"
  for c in "${configs[@]}"; do row "${c%%|*}" "$n"; done
fi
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
