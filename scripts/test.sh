#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test:
# the unit tests, the end-to-end tests, the unit tests again under ASan/UBSan, the
# terminal tests under ThreadSanitizer, and a short run of every fuzz target (clang's
# libFuzzer, in a build of its own).
#
# Two lanes run side by side once the main build is there: the unit and end-to-end tests
# (ctest; the e2e files run in parallel, each in namespaces of its own, and spend most of
# their time waiting on the agent's periods), and the sanitizer and fuzz builds with their
# runs. The second lane's output is kept in build-logs/ and printed when both have ended;
# the run ends with ctest's summary and fails when either lane failed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
logs=build-logs
mkdir -p "$logs"

phase() { echo "== $1 ($(date -u +%T), $SECONDS s)"; }

phase "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

sanitizers() {
  set -e
  phase "build ASan/UBSan"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNALT_SANITIZE=ON
  cmake --build build-asan -j "$jobs" --target unit_tests
  phase "unit tests under ASan/UBSan"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -LE e2e -E '^scripts$')
  # The terminal library and the async queue alone under ThreadSanitizer (small: no agent code).
  phase "build TSan"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNALT_SANITIZE_THREAD=ON
  cmake --build build-tsan -j "$jobs" --target terminal_tests
  phase "terminal tests under TSan"
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" build-tsan/tests/terminal_tests
  phase "build fuzz"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 -DVORNALT_FUZZ=ON
  cmake --build build-fuzz -j "$jobs"
  phase "fuzz"
  # A fixed count per target: each is quick (seconds); a finding fails the run.
  # The web server and the handshake targets run a few hundred inputs a second: fewer of theirs.
  fuzz_work=$(mktemp -d)
  fuzz/run.sh build-fuzz 20000 --jobs 4 --seconds 60 --work "$fuzz_work" --except web_server --except noise_handshake
  fuzz/run.sh build-fuzz 2000 --jobs 2 --seconds 60 --work "$fuzz_work" web_server noise_handshake
  phase "sanitizers and fuzz done"
}

# Not at a lower priority: on a shared machine that would hand the lane's CPU to everyone else,
# and the e2e tests' limits stand above the bounds they wait through whatever the load.
(sanitizers) >"$logs/sanitizers.log" 2>&1 &
sanitizers_pid=$!

phase "unit and e2e tests"
set +e
# Twice the cores: the e2e files mostly wait, and ctest starts them first.
(cd build && ctest --output-on-failure -j "$((2 * jobs))") 2>&1 | tee "$logs/ctest.log"
tests_status=${PIPESTATUS[0]}
wait "$sanitizers_pid"
sanitizers_status=$?
set -e

echo "== sanitizer and fuzz lane (exit $sanitizers_status; log $logs/sanitizers.log):"
cat "$logs/sanitizers.log"
phase "done: sanitizer and fuzz lane exit $sanitizers_status; unit and e2e tests exit $tests_status, ctest's summary again"
sed -n '/tests passed, /,$p' "$logs/ctest.log"
if [ "$tests_status" -ne 0 ]; then exit "$tests_status"; fi
exit "$sanitizers_status"
