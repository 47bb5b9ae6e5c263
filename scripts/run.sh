#!/usr/bin/env bash
# Installs the dependencies, builds the agent and runs it from this folder
# (it reads config/default.yml relative to the working directory).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target vornalt-agent
exec ./build/vornalt-agent start
