#!/usr/bin/env bash
# Installs what building and running the agent needs (the test command installs the rest),
# builds the agent in build-run/ and runs it from this folder (it reads config/default.yml
# relative to the working directory). Creates that file from config/default.example.yml
# when there is none, and starts podman's Docker-compatible service for the agent when no
# Docker engine is there; the service stops with the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
source scripts/run-steps.sh

./scripts/install-deps.sh --run
# A build folder of its own: this one is configured without the tests, whose libraries
# only the test command installs.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build-run -j "$(nproc)" --target vornalt-agent

ensure_config "$repo"
# Deployments unpack each program's bundle below the built-in programs folder; the agent
# expects it to exist, as an installation would have made it.
programs_dir=$(sed -n 's/^VORNALT_PROGRAMS_DIR:STRING=//p' build-run/CMakeCache.txt)
if [ -n "$programs_dir" ] && [ ! -d "$programs_dir" ]; then
  mkdir -p "$programs_dir"
  say "created the programs folder $programs_dir."
fi
announcer=
stop_all() {
  [ -z "$announcer" ] || kill "$announcer" 2>/dev/null || true
  stop_local_engine
}
trap stop_all EXIT
choose_docker_engine "$repo/run/engine"

say "starting the agent (Ctrl-C stops it); the address of its local page follows once it listens"
# The agent runs in the background so that a signal to this script reaches it, then the engine stops.
./build-run/vornalt-agent start &
agent_pid=$!
announce_page "$agent_pid" &
announcer=$!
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
