#!/usr/bin/env bash
# Installs the Debian packages that the agent needs, and for the tests also the browser
# driver from npm. Safe to run again; installs only what is missing.
#   ./scripts/install-deps.sh          everything: the build, running the agent and every test
#   ./scripts/install-deps.sh --run    only what building and running the agent needs
# Sourced (by the tests), it defines the functions below and does nothing.
set -euo pipefail

# Building and running the agent: the compiler and build tools, the libraries, the TLS
# roots, curl and openssl (the run script's engine check, self-update), and podman with
# runc (the container engine that the run script starts when there is no Docker).
run_packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl openssl
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libyaml-cpp-dev libarchive-dev libcli11-dev libfmt-dev
  podman runc
)
# The tests alone: GoogleTest, pytest and its libraries, the stand-ins' tools (bundles,
# a registry, htpasswd, nginx, a busybox image), the browser test (chromium, ImageMagick,
# Node with npm for playwright-core) and the fuzz build (clang).
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest python3-aiohttp python3-websockets python3-dissononce python3-cryptography
  zip zstd libarchive-tools
  busybox-static docker-registry apache2-utils nginx-light
  chromium imagemagick nodejs npm
  clang-19 libclang-rt-19-dev
)

say() { echo "install-deps.sh: $*" >&2; }

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" && return 0
  # Debian packages npm apart from nodejs; other nodejs builds carry it (and conflict with
  # Debian's npm package), so a working npm counts as installed.
  [ "$1" = npm ] && npm --version >/dev/null 2>&1
}

# Installs those of the given packages that are missing.
install_packages() {
  local p missing=()
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # The registry package would start a system-wide registry on install; keep services down.
  local created_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
    created_policy=1
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if ((created_policy)); then "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d; fi
}

# playwright-core for the browser tests, into REPO/node_modules: the e2e run has no network,
# so it is installed here, before any test. npm ci empties node_modules first; the marker,
# written only once it has succeeded, names the lock file installed, so an interrupted or
# failed install is never taken for a finished one and a changed lock file installs again.
# Further arguments go to npm ci (the browser test asks for --offline).
node_modules_marker=node_modules/.installed-lock
lock_digest() { sha256sum <"$1/package-lock.json" | cut -d' ' -f1; }
node_modules_complete() { [ "$(cat "$1/$node_modules_marker" 2>/dev/null)" = "$(lock_digest "$1")" ]; }
ensure_node_modules() {
  local repo=$1
  shift
  node_modules_complete "$repo" && return 0
  say "installing playwright-core for the browser tests (npm ci; needs the npm registry)"
  (cd "$repo" && npm ci --no-audit --no-fund --fetch-timeout=60000 --fetch-retries=2 "$@") || return 1
  lock_digest "$repo" >"$repo/$node_modules_marker"
}

main() {
  case ${1:-} in
  --run) install_packages "${run_packages[@]}" ;;
  "")
    install_packages "${run_packages[@]}" "${test_packages[@]}"
    ensure_node_modules "$(cd "$(dirname "$0")/.." && pwd)"
    ;;
  *)
    echo "usage: $0 [--run]" >&2
    return 2
    ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then main "$@"; fi
