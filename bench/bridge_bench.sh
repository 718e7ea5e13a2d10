#!/usr/bin/env bash
# The cost of the MCP bridge end to end (bench/bridge_bench.cpp): the built
# `zindle mcp serve` driven over its standard streams, as a host drives it,
# against a stand-in MCP endpoint on 127.0.0.1, beside the same calls sent
# straight to the stand-in with keep-alive. Prints throughput, p50/p99
# latency, the bridge's peak RSS and CPU seconds at concurrency 1, 16 and
# 256 for small, 64 KiB and 1 MiB arguments; spawn-to-initialize time and
# idle RSS; and whether each target holds. At concurrency 1 a "floor" row
# shows the same calls through the least possible relay.
#
# Usage: bench/bridge_bench.sh [--https] [--quick] [--only BYTES CONCURRENCY]
# --https serves the stand-in over TLS with a certificate from a throw-away
# authority made here, which every client trusts through SSL_CERT_FILE.
# Builds a Release tree in build/bench first. Latencies on a shared machine
# move with its load: compare the bridge and baseline rows of one run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_BENCH=ON \
  -DZINDLE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target zindle bridge_bench >/dev/null

args=()
for a in "$@"; do
  [ "$a" = "--https" ] && continue
  args+=("$a")
done
if [[ " $* " == *" --https "* ]]; then
  pki=$(mktemp -d)
  trap 'rm -rf "$pki"' EXIT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj /CN=bridge-bench-ca -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >"$pki/ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 1 -extfile "$pki/ext" -out "$pki/server.pem" 2>/dev/null
  args+=(--tls "$pki/server.pem" "$pki/server.key" "$pki/ca.pem")
fi
"$build/bench/bridge_bench" "$PWD/$build/src/zindle" "${args[@]}"
