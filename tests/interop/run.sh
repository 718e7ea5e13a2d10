#!/usr/bin/env bash
# Interoperability with an MCP client that nobody here wrote: the official
# MCP TypeScript SDK (from the npm registry, pinned in package-lock.json)
# drives the built `zindle mcp serve` over stdio against a stand-in of the
# service's MCP endpoint on 127.0.0.1.
#
# Usage: tests/interop/run.sh <path-to-zindle>
# Needs node and the SDK in node_modules (scripts/setup.sh installs both);
# installs nothing itself and fails when either is missing.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <path-to-built-zindle>" >&2
  exit 2
fi
zindle="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$(dirname "$0")"

command -v node >/dev/null || { echo "interop: node is missing (run scripts/setup.sh)" >&2; exit 1; }
if [ ! -d node_modules/@modelcontextprotocol/sdk ]; then
  echo "interop: the MCP SDK is not installed in tests/interop/node_modules (run scripts/setup.sh)" >&2
  exit 1
fi
ZINDLE_BIN="$zindle" node --test interop.test.mjs
