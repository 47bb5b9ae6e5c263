#!/usr/bin/env bash
# Terminal throughput: Noise transport beside `openssl speed` on this machine, and
# shell output (cat of a 100 MB file) through run_tunnel against a bare PTY.
#   bench/terminal.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
bin="$build/bench/terminal_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== openssl speed -evp chacha20-poly1305 (16384-byte blocks)"
openssl speed -evp chacha20-poly1305 -bytes 16384 -seconds 3 2>/dev/null | tail -1 | tee "$work/openssl.txt"
echo "== Noise transport"
"$bin" noise 3 | tee "$work/noise.txt"
# openssl reports thousands of bytes per second.
ossl=$(awk '{print $NF}' "$work/openssl.txt" | tr -d k)
seal=$(awk '/seal/ {print $(NF-1)}' "$work/noise.txt")
open=$(awk '/open/ {print $(NF-1)}' "$work/noise.txt")
awk -v o="$ossl" -v s="$seal" -v p="$open" 'BEGIN {
  printf "openssl: %.1f MB/s; seal/openssl %.2f; open/openssl %.2f\n", o / 1000, s / (o / 1000), p / (o / 1000) }'

echo "== shell output, 100 MB"
head -c 100000000 /dev/zero | tr '\0' x > "$work/out.txt"
"$bin" shell "$work/out.txt"
