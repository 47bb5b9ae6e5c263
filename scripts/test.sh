#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test:
# the unit tests, the end-to-end tests, the unit tests again under ASan/UBSan, the
# terminal tests under ThreadSanitizer, and a short run of every fuzz target (clang's
# libFuzzer, in a build of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNALT_SANITIZE=ON
cmake --build build-asan -j "$jobs" --target unit_tests
# The terminal library and the async queue alone under ThreadSanitizer (small: no agent code).
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNALT_SANITIZE_THREAD=ON
cmake --build build-tsan -j "$jobs" --target terminal_tests
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 -DVORNALT_FUZZ=ON
cmake --build build-fuzz -j "$jobs"

(cd build && ctest --output-on-failure -j "$jobs")
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -E '^(e2e|scripts)$')
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" build-tsan/tests/terminal_tests
# A fixed count per target: each is quick (seconds); a finding fails the run.
fuzz/run.sh build-fuzz 20000 --jobs 4 --seconds 60 --work "$(mktemp -d)"
