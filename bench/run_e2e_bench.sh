#!/bin/sh
# Times a whole default decoding run on a generated ten-minute tape and
# sets it beside the time libsndfile alone needs to read the file and
# beside minimodem decoding the same recording.
#
#   bench/run_e2e_bench.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR holds the built tarnwick, tools/tapegen/tw-tapegen and
# bench/tw_bench (default: build). WORK_DIR receives the tape and the
# outputs (default: a fresh directory under /tmp, removed afterwards).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
tarnwick=$build/tarnwick
tapegen=$build/tools/tapegen/tw-tapegen
bench=$build/bench/tw_bench

for tool in "$tarnwick" "$tapegen"; do
  [ -x "$tool" ] || { echo "missing $tool (build it first)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 2; }

if [ $# -ge 2 ]; then
  work=$2
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/tw_e2e_bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"

# About 200 blocks of 256 bytes in the cassette format: 5 s of leader,
# then a block every 2.96 s, ten minutes in all.
seq 1 20000 | head -c 51400 > data.bin
"$tapegen" --bytes data.bin --name BENCH --noise 0.01 --hiss 0.005 tape.wav > tapegen.txt
cat tapegen.txt
frames=$(sed -n 's/.*: \([0-9]*\) frames at.*/\1/p' tapegen.txt)
wav_bytes=$(wc -c < tape.wav)

# /usr/bin/time -v on a command; prints "seconds kbytes".
measure() {
  /usr/bin/time -v "$@" > run.out 2> time.txt || { cat run.out time.txt >&2; return 1; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' time.txt |
         awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  echo "$wall $rss"
}

rm -f out.frexo out.csw
times=$(measure "$tarnwick" -q -t out.frexo -o out.csw tape.wav) || exit 1
set -- $times
tw_wall=$1 tw_rss=$2
tail -n 1 run.out | grep -q '^OK\.$' || { echo "tarnwick did not succeed:" >&2; cat run.out >&2; exit 1; }
blocks=$(grep -c '^data$' out.frexo || true)

read_ms=n/a
if [ -x "$bench" ]; then
  read_ms=$(TW_BENCH_WAV=$work/tape.wav "$bench" --benchmark_filter='^BM_E2eLibsndfileRead' \
              --benchmark_format=csv 2> /dev/null |
            awk -F, '/BM_E2eLibsndfileRead/ { printf "%.1f", $3 }')
fi

mm=n/a mm_rss=n/a
if command -v minimodem > /dev/null 2>&1; then
  times=$(measure minimodem --rx -q -f tape.wav -M 2400 -S 1200 1200) || exit 1
  set -- $times
  mm=$1 mm_rss=$2
fi

echo
echo "Recording:            $frames frames at 44100 Hz mono ($wav_bytes bytes of WAV)"
echo "tarnwick -q -t -o:    ${tw_wall} s wall, peak RSS ${tw_rss} kB, $blocks data spans in the FREXO"
awk -v k="$tw_rss" -v n="$frames" 'BEGIN { printf "  peak memory / sample: %.1f bytes\n", k * 1024 / n }'
echo "libsndfile read only: ${read_ms} ms (sf_readf_float in blocks of 65536 frames)"
echo "minimodem --rx:       ${mm} s wall, peak RSS ${mm_rss} kB"
