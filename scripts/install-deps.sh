#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl openssl
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libyaml-cpp-dev libarchive-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest python3-aiohttp python3-websockets python3-dissononce python3-cryptography
  zip zstd libarchive-tools
  podman runc busybox-static docker-registry apache2-utils nginx-light
  chromium imagemagick nodejs
  clang-19 libclang-rt-19-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # The registry package would start a system-wide registry on install; keep services down.
  created_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
    created_policy=1
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if ((created_policy)); then "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d; fi
fi

# playwright-core for the browser tests, into the repository's node_modules: the
# e2e run has no network, so it is installed here, before any test.
repo=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$repo/node_modules/playwright-core" ]; then
  (cd "$repo" && npm ci --no-audit --no-fund)
fi
