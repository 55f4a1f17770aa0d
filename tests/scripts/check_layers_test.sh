#!/usr/bin/env bash
# The layer check passes on the tree as it is, and fails (naming the file,
# the line and the rule) on a copy with an upward include, an include a
# restricted layer may not make, or a folder the order does not name.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-layers"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect() {  # expect STATUS TEXT: runs the check on the copy
  local want=$1 text=$2 out rc
  out=$("$check" "$work/tree" 2>&1); rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL ($case): want status $want and \"$text\"; got $rc:"; echo "$out"
    failures=$((failures + 1))
  fi
}

# One copy of the tree; every case plants its files and takes them away.
mkdir -p "$work/tree/docs"
# Hard links: fast, and the cases only add or remove files.
cp -al "$root/src" "$work/tree/src" 2>/dev/null || cp -r "$root/src" "$work/tree/src"
cp "$root/docs/layout.md" "$work/tree/docs/"

case="the tree as it is"; expect 0 ""

case="upward include"
printf '#pragma once\n#include "run/extract.h"\n' > "$work/tree/src/common/planted.h"
expect 1 'src/common/planted.h:2: includes "run/...": '"'run' lies above 'common'"
rm "$work/tree/src/common/planted.h"

case="restricted layer"
mkdir -p "$work/tree/src/tape"
printf '// x\n#include "records/spans.h"\n' > "$work/tree/src/tape/planted.cpp"
expect 1 "src/tape/planted.cpp:2: includes \"records/...\": 'tape' may include only common, files"
rm "$work/tree/src/tape/planted.cpp"

case="unknown folder"
mkdir -p "$work/tree/src/newpart"; printf '#include "common/codes.h"\n' > "$work/tree/src/newpart/a.cpp"
expect 1 "src/newpart/ is not in the layer order"
rm -r "$work/tree/src/newpart"

case="a folder without a rule"
sed -i 's/^app: common$/app/' "$work/tree/docs/layout.md"
expect 1 "layer 'app' has no rule"
cp "$root/docs/layout.md" "$work/tree/docs/"

case="an include the rule does not name, though listed above"
printf '// x\n#include "sync/methods.h"\n' > "$work/tree/src/demod/planted.cpp"
expect 1 "src/demod/planted.cpp:2: includes \"sync/...\": 'demod' may include only"
rm "$work/tree/src/demod/planted.cpp"

case="unknown nested folder"
mkdir -p "$work/tree/src/apps/newprog"; printf '#include "common/codes.h"\n' > "$work/tree/src/apps/newprog/a.cpp"
expect 1 "src/apps/newprog/ is not in the layer order"
rm -r "$work/tree/src/apps/newprog"; rmdir "$work/tree/src/apps" 2>/dev/null || true

case="no order written"; rm "$work/tree/docs/layout.md"
expect 1 "cannot read the layer order"

[ "$failures" -eq 0 ] && echo "layer check: all cases pass"
exit "$failures"
