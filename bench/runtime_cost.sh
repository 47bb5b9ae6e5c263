#!/usr/bin/env bash
# The runtime's cost in one run, each figure beside its reference and the ratio: idle and
# online context switches, CPU and anonymous memory against the same agent forced to one
# worker (idle_cost.py), then the web server against nginx and the Noise transport against
# `openssl speed` (web_noise.py). Both run isolated, as the e2e suite does.
#   bench/runtime_cost.sh BUILD_DIR [MINUTES (10)] [ROUNDS (3)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: bench/runtime_cost.sh BUILD_DIR [MINUTES] [ROUNDS]}" && pwd)
minutes=${2:-10}
rounds=${3:-3}
isolated="$here/../tests/e2e/run_isolated.sh"
"$isolated" --run "$here/idle_cost.py" "$build" --minutes "$minutes"
"$isolated" --run "$here/web_noise.py" "$build" "$rounds"
