# The steps of ./scripts/run.sh that need no build, apart so that tests can run them alone.
# Source it from bash; messages go to stderr, prefixed with "run.sh: ".

say() { echo "run.sh: $*" >&2; }

# Creates config/default.yml from the commented example when there is none (a dangling
# link counts as one: it is left to its owner). Owner-only mode, as it holds the secret.
ensure_config() {
  local repo=$1
  local config="$repo/config/default.yml" example="$repo/config/default.example.yml"
  if [ -e "$config" ] || [ -L "$config" ]; then return 0; fi
  (umask 077 && cp "$example" "$config") || return 1
  say "created config/default.yml from config/default.example.yml."
  say "edit agent_id and agent_secret there to the device's credentials from the Vornalt cloud;"
  say "until then the agent runs autonomous (local page only)."
  say "the agent rewrites that file without its comments when it stores a key of its own:"
  say "the explanations of every key stay in config/default.example.yml."
}

# Whether process PID runs (has not ended, not even as a zombie that its parent has yet to reap).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

# The TCP ports on which process PID listens, one a line, from the kernel's socket tables.
listening_ports() {
  local pid=$1 fd link inodes=" " hex
  for fd in "/proc/$pid/fd/"*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    case $link in socket:\[*\]) inodes+="${link:8:-1} " ;; esac
  done
  # Columns: sl, local address (hex address:port), remote address, state (0A: listening), ..., inode.
  for hex in $(cat "/proc/$pid/net/tcp" "/proc/$pid/net/tcp6" 2>/dev/null |
    awk -v inodes="$inodes" '$4 == "0A" && index(inodes, " " $10 " ") { sub(/.*:/, "", $2); print $2 }'); do
    printf '%d\n' "0x$hex"
  done | sort -un
}

# Announces the agent's local page once process PID (the agent) listens, with the port it
# really serves: the configuration alone does not tell (a quoted number, for one, is
# text to the agent, which then takes 8523). Ends when the agent ends; gives up after
# LIMIT seconds (the agent opens its page only after its first call to the cloud).
announce_page() {
  local pid=$1 limit=${2:-300} ports i
  for ((i = 0; i < limit * 5; i++)); do
    running "$pid" || return 0
    ports=$(listening_ports "$pid")
    if [ -n "$ports" ]; then
      say "the agent's local page: http://127.0.0.1:${ports%%$'\n'*}/ (it listens on every address of this machine)"
      return 0
    fi
    sleep 0.2
  done
  say "the agent has not opened its local page after ${limit} s; its log above says why"
}

ENGINE_PID=
ENGINE_SOCKET=
ENGINE_STATE=

# Leaves the Docker socket as it is when DOCKER_HOST is set or the system socket is there;
# else starts podman's Docker-compatible service with its state in STATE_DIR and points
# DOCKER_HOST at it. Arguments: STATE_DIR [SYSTEM_SOCKET].
choose_docker_engine() {
  local state=$1 system_socket=${2:-/var/run/docker.sock}
  if [ -n "${DOCKER_HOST:-}" ]; then
    say "using the Docker engine at DOCKER_HOST=$DOCKER_HOST"
    return 0
  fi
  if [ -S "$system_socket" ]; then
    say "using the Docker engine at $system_socket"
    return 0
  fi
  start_local_engine "$state"
}

# podman with the storage of the engine in STATE_DIR: engine_podman STATE_DIR ARGS...
# Its run-time state goes to a short folder of its own under /run, as podman refuses a
# run-time folder of more than 50 characters; the same STATE_DIR always gets the same one.
engine_runroot() {
  local hash
  hash=$(printf '%s' "$1" | sha256sum | cut -c1-12)
  echo "${XDG_RUNTIME_DIR:-/run}/vornalt-engine-$hash"
}
engine_env_and_flags() {
  ENGINE_ENV=(CONTAINERS_CONF="$1/containers.conf" HOME="$1/home")
  ENGINE_FLAGS=(--root "$1/root" --runroot "$(engine_runroot "$1")" --tmpdir "$1/tmp" --network-config-dir "$1/netconf")
}
engine_podman() {
  engine_env_and_flags "$1"
  shift
  env "${ENGINE_ENV[@]}" podman "${ENGINE_FLAGS[@]}" "$@"
}

# podman's Docker-compatible service: storage under STATE_DIR, the ulimits that container
# starts need on these machines, the socket in its run-time folder. (The agent asks for
# host networking for its containers.) Sets ENGINE_PID and exports DOCKER_HOST.
start_local_engine() {
  local state=$1
  if ! command -v podman >/dev/null; then
    say "no Docker socket and no podman: install podman (./scripts/install-deps.sh) or set DOCKER_HOST"
    return 1
  fi
  mkdir -p "$state"/{root,tmp,netconf,home} || return 1
  state=$(cd "$state" && pwd)
  stop_leftover_engine "$state"
  ENGINE_STATE=$state
  cat >"$state/containers.conf" <<'EOF'
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]
[engine]
runtime = "runc"
EOF
  local runroot
  runroot=$(engine_runroot "$state")
  mkdir -p "$runroot" || return 1
  ENGINE_SOCKET="$runroot/docker.sock"
  rm -f "$ENGINE_SOCKET"
  engine_env_and_flags "$state"
  # A session of its own: the terminal's Ctrl-C reaches the agent, and the engine stops after it.
  env "${ENGINE_ENV[@]}" setsid podman "${ENGINE_FLAGS[@]}" system service --time=0 "unix://$ENGINE_SOCKET" \
    </dev/null >"$state/engine.log" 2>&1 &
  ENGINE_PID=$!
  echo "$ENGINE_PID" >"$state/engine.pid"
  local i
  for ((i = 0; i < 300; i++)); do
    if [ "$(curl -s --max-time 2 --unix-socket "$ENGINE_SOCKET" http://docker/_ping 2>/dev/null)" = OK ]; then
      export DOCKER_HOST="unix://$ENGINE_SOCKET"
      say "started podman's Docker-compatible service at $DOCKER_HOST (log: $state/engine.log)"
      return 0
    fi
    kill -0 "$ENGINE_PID" 2>/dev/null || break
    sleep 0.1
  done
  say "podman's Docker-compatible service did not come up; its log, $state/engine.log, ends with:"
  tail -n 5 "$state/engine.log" >&2
  stop_local_engine
  return 1
}

# A service that an earlier run left behind (killed before it could stop it) on the same storage.
stop_leftover_engine() {
  local state=$1 pid
  pid=$(cat "$state/engine.pid" 2>/dev/null) || return 0
  rm -f "$state/engine.pid"
  case $pid in '' | *[!0-9]*) return 0 ;; esac
  if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF "podman --root $state/root "; then
    say "stopping the podman service that an earlier run left (pid $pid)"
    ENGINE_PID=$pid stop_local_engine
  fi
}

# Stops the service that start_local_engine started: SIGTERM, then SIGKILL after 10 s.
stop_local_engine() {
  [ -n "$ENGINE_PID" ] || return 0
  local i
  kill -TERM "$ENGINE_PID" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$ENGINE_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$ENGINE_PID" 2>/dev/null || true
  wait "$ENGINE_PID" 2>/dev/null || true
  [ -z "$ENGINE_SOCKET" ] || rm -f "$ENGINE_SOCKET"
  [ -z "$ENGINE_STATE" ] || rm -f "$ENGINE_STATE/engine.pid"
  ENGINE_PID=
  say "stopped podman's Docker-compatible service"
  release_engine_storage
}

# podman keeps its storage folder mounted after the service has gone, and its run-time
# folder under /run; both are released once no container runs (running ones keep them).
# Without the run-time folder the next service starts as after a reboot.
release_engine_storage() {
  local overlay="$ENGINE_STATE/root/overlay" runroot running
  [ -n "$ENGINE_STATE" ] || return 0
  runroot=$(engine_runroot "$ENGINE_STATE")
  running=$(engine_podman "$ENGINE_STATE" ps -q 2>/dev/null) || return 0
  [ -z "$running" ] || return 0
  if mountpoint -q "$overlay"; then umount "$overlay" 2>/dev/null || true; fi
  rm -rf "$runroot" 2>/dev/null || true
}
