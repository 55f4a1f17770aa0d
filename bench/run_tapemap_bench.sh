#!/bin/sh
# The report page of long tapes in headless Chromium: how long the page
# takes until its first picture is drawn (the page records the time since
# navigation began in data-render-ms), for the whole tape and for a
# one-minute view, on synthetic tapes of 10, 60 and 120 minutes; and the
# wall time of a whole browser run that paints the page into a screenshot,
# beside the same for an empty page (the browser's own start and stop).
#
#   bench/run_tapemap_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds tools/tapemap_sample/tw-tapemap-sample (default: build/release).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
runs=${2:-3}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
sample=$build/tools/tapemap_sample/tw-tapemap-sample
browser=${TW_CHROMIUM:-/usr/bin/chromium}
[ -x "$sample" ] || { echo "missing $sample (build it first)" >&2; exit 2; }
[ -x "$browser" ] || { echo "missing $browser" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 2; }

work=$(mktemp -d /tmp/tw_tapemap_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
sandbox=
[ "$(id -u)" = 0 ] && sandbox=--no-sandbox

# One browser run: prints the page's render time in ms.
shot() {
  rm -rf "$work/profile"
  mkdir "$work/profile"
  /usr/bin/time -f %e -o "$work/shot.txt" "$browser" --headless --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync $sandbox \
    --user-data-dir="$work/profile" --window-size=1400,900 --screenshot="$work/shot.png" "file://$1" \
    > /dev/null 2>&1
  cat "$work/shot.txt"
}

render() {
  rm -rf "$work/profile"
  mkdir "$work/profile"
  "$browser" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync $sandbox --user-data-dir="$work/profile" \
    --window-size=1400,900 --dump-dom "file://$1" 2>/dev/null |
    sed -n 's/.*data-render-ms="\([0-9.]*\)".*/\1/p' | head -n 1
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo '<!DOCTYPE html><title>empty</title>' > "$work/empty.html"
empty=$(for i in $(seq "$runs"); do shot "$work/empty.html"; done | median)
echo "screenshot of an empty page: $empty s"
printf '%-8s %7s %9s %10s %14s %14s %9s\n' minutes blocks "page KB" "write s" "whole ms" "1-minute ms" "shot s"
for minutes in 10 60 120; do
  page=$work/tape$minutes.html
  /usr/bin/time -f %e -o "$work/write.txt" "$sample" --minutes "$minutes" "$page" > "$work/sample.txt"
  blocks=$(sed -n 's/.*: \([0-9]*\) blocks.*/\1/p' "$work/sample.txt")
  kb=$(( $(wc -c < "$page") / 1024 ))
  whole=$(for i in $(seq "$runs"); do render "$page"; done | median)
  part=$(for i in $(seq "$runs"); do render "$page#t=300,360"; done | median)
  painted=$(for i in $(seq "$runs"); do shot "$page"; done | median)
  printf '%-8s %7s %9s %10s %14s %14s %9s\n' "$minutes" "$blocks" "$kb" "$(cat "$work/write.txt")" "$whole" "$part" "$painted"
done
