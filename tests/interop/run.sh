#!/usr/bin/env bash
# Interoperability with an MCP client that nobody here wrote: the official
# MCP TypeScript SDK (from the npm registry, pinned in package-lock.json)
# drives the built `zindle mcp serve` over stdio against a stand-in of the
# service's MCP endpoint on 127.0.0.1.
#
# Usage: tests/interop/run.sh <path-to-zindle>
# Needs node and npm (scripts/setup.sh installs them); installs the SDK with
# `npm ci` the first time.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <path-to-built-zindle>" >&2
  exit 2
fi
zindle="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$(dirname "$0")"

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "interop: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
ZINDLE_BIN="$zindle" node --test interop.test.mjs
