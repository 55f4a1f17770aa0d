# Sourced by the run benches (POSIX sh): the build folder (the caller's $1,
# default build/release, made absolute) and the two programs they run,
# checked before any work starts.
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
tarnwick=$build/tarnwick
tapegen=$build/tools/tapegen/tw-tapegen
for tool in "$tarnwick" "$tapegen"; do
  [ -x "$tool" ] || { echo "missing $tool (build it first)" >&2; exit 2; }
done
