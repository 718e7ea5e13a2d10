#!/usr/bin/env bash
# Interoperability with the real MCP hosts: Claude Code, Codex and Gemini
# CLI, installed from the npm registry at the versions pinned in
# package-lock.json, read the entries that the built `zindle mcp install`
# writes, start the bridge and complete the MCP handshake (hosts.test.mjs).
#
# Usage: tests/hosts-interop/run.sh <path-to-zindle>
# Needs node and npm (scripts/setup.sh installs them). The hosts are
# installed with `npm ci` the first time; when the npm registry cannot be
# reached for that, the test is skipped with a message saying so.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <path-to-built-zindle>" >&2
  exit 2
fi
zindle="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$(dirname "$0")"

for tool in node npm timeout; do
  command -v "$tool" >/dev/null || { echo "hosts-interop: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

if [ ! -x node_modules/.bin/claude ] || [ ! -x node_modules/.bin/codex ] || [ ! -x node_modules/.bin/gemini ]; then
  if ! timeout 60 npm ping >/dev/null 2>&1; then
    echo "hosts-interop: SKIPPED — the npm registry cannot be reached, so Claude Code, Codex and Gemini CLI could not be installed; nothing was tested against them."
    exit 0
  fi
  # Install scripts are not run, save one: Claude Code's links its native
  # program from the platform package that npm ci has just installed and
  # checked against the lock file (it downloads nothing).
  timeout 900 npm ci --no-audit --no-fund --ignore-scripts
  node node_modules/@anthropic-ai/claude-code/install.cjs
fi
ZINDLE_BIN="$zindle" timeout 900 node --test --test-concurrency=1 hosts.test.mjs
