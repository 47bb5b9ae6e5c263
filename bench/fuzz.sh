#!/usr/bin/env bash
# The fuzzing campaign: every target for a long count of executions, four at a time,
# then the table of executions, executions per second, edges and findings per target.
#   bench/fuzz.sh FUZZ_BUILD_DIR [RUNS (10000000)] [JOBS (4)] [SECONDS PER TARGET (none)] [WORKERS PER TARGET (1)]
# The targets that write files (configuration, bundles) write them under $TMPDIR, here a
# memory file system when there is one.
# The fuzz build: cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DVORNALT_FUZZ=ON
# Findings land in FUZZ_BUILD_DIR/fuzz-campaign/<target>/findings; keep each one as a
# regression-* file in fuzz/corpus/<target>/ and as a unit test once mended.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?fuzz build directory}
runs=${2:-10000000}
jobs=${3:-4}
seconds=${4:-0}
workers=${5:-1}
# The web server target opens thousands of loopback connections a second, each leaving a
# local port in TIME_WAIT: the campaign runs in a network namespace of its own when it can,
# so that it takes no ports from the rest of the machine.
if [ -z "${VORNALT_FUZZ_ISOLATED:-}" ] && unshare --net true 2>/dev/null; then
  exec unshare --net env VORNALT_FUZZ_ISOLATED=1 "$0" "$@"
fi
[ -n "${VORNALT_FUZZ_ISOLATED:-}" ] && ip link set lo up
[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && export TMPDIR=/dev/shm
exec "$here/fuzz/run.sh" "$build" "$runs" --jobs "$jobs" --workers "$workers" --seconds "$seconds" \
  --work "$build/fuzz-campaign"
