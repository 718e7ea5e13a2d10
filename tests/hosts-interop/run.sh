#!/usr/bin/env bash
# Interoperability with the real MCP hosts, installed from the npm registry
# at the versions pinned in package-lock.json: Claude Code, Codex and Gemini
# CLI (hosts.test.mjs), GitHub Copilot CLI, opencode, Qwen Code, Kilo,
# Auggie and Droid (more-hosts.test.mjs) read the entries that the built
# `zindle mcp install` writes; those that can start a server offline start
# the bridge and complete the MCP handshake.
#
# Usage: tests/hosts-interop/run.sh <path-to-zindle>
# Needs node and the hosts in node_modules (scripts/setup.sh installs them
# from the npm registry); installs nothing itself and fails, never skips,
# when one is missing.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <path-to-built-zindle>" >&2
  exit 2
fi
zindle="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$(dirname "$0")"

for tool in node timeout; do
  command -v "$tool" >/dev/null || { echo "hosts-interop: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done
for host in claude codex gemini copilot qwen auggie droid ../opencode-linux-x64/bin/opencode \
  ../@kilocode/cli-linux-x64/bin/kilo; do
  if [ ! -x "node_modules/.bin/$host" ]; then
    echo "hosts-interop: $host is not installed in tests/hosts-interop/node_modules (run scripts/setup.sh)" >&2
    exit 1
  fi
done
ZINDLE_BIN="$zindle" timeout 1500 node --test --test-concurrency=1 hosts.test.mjs jsonc.test.mjs more-hosts.test.mjs
