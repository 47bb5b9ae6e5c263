#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test:
# the unit tests, the end-to-end tests, and the unit tests again under ASan/UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNALT_SANITIZE=ON
cmake --build build-asan -j "$jobs" --target unit_tests

(cd build && ctest --output-on-failure -j "$jobs")
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -E '^(e2e|scripts)$')
