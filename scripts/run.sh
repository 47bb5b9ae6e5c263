#!/usr/bin/env bash
# Installs the dependencies, builds the agent and runs it from this folder (it reads
# config/default.yml relative to the working directory). Creates that file from
# config/default.example.yml when there is none, and starts podman's Docker-compatible
# service for the agent when no Docker engine is there; the service stops with the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
source scripts/run-steps.sh

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target vornalt-agent

ensure_config "$repo"
# Deployments unpack each program's bundle below the built-in programs folder; the agent
# expects it to exist, as an installation would have made it.
programs_dir=$(sed -n 's/^VORNALT_PROGRAMS_DIR:STRING=//p' build/CMakeCache.txt)
if [ -n "$programs_dir" ] && [ ! -d "$programs_dir" ]; then
  mkdir -p "$programs_dir"
  say "created the programs folder $programs_dir."
fi
trap stop_local_engine EXIT
choose_docker_engine "$repo/run/engine"

port=$(sed -n '/^http_port:/{s/^http_port:[[:space:]]*["'\'']\{0,1\}\([0-9]\{1,5\}\).*/\1/p;q}' config/default.yml)
say "starting the agent; its local page: http://127.0.0.1:${port:-8523}/ (Ctrl-C stops it)"

# The agent runs in the background so that a signal to this script reaches it, then the engine stops.
./build/vornalt-agent start &
agent_pid=$!
stop_agent() {
  kill -TERM "$agent_pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$agent_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$agent_pid" 2>/dev/null || true
}
trap stop_agent INT TERM HUP
status=0
while :; do
  wait "$agent_pid" && status=0 || status=$?
  kill -0 "$agent_pid" 2>/dev/null || break
done
exit "$status"
