#!/usr/bin/env bash
# How long an MCP host waits for the bridge when the service cannot be
# reached: spawns `zindle --env prod mcp serve` the way a host does, sends
# `initialize` and then `tools/list`, and prints the time from the spawn to
# each answer (median and maximum of RUNS runs).
#
# Two unreachable services, both on 127.0.0.1:
#   refused  a closed port (connections are refused at once)
#   silent   a listener that accepts and never answers (a service that
#            hangs, or a proxy that holds the connection)
# opencode gives a server 5 s to start by default; Claude Code 30 s.
#
# Usage: bench/bridge_start.sh <path-to-zindle> [RUNS]   (RUNS: 5 by default)
set -euo pipefail

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <path-to-zindle> [runs]" >&2
  exit 2
fi
zindle="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
runs="${2:-5}"
command -v node >/dev/null || { echo "bridge_start: node is missing (run scripts/setup.sh)" >&2; exit 1; }

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT

ZINDLE="$zindle" RUNS="$runs" BENCH_HOME="$home" node --input-type=module <<'EOF'
import { spawn } from 'node:child_process';
import net from 'node:net';

const zindle = process.env.ZINDLE;
const runs = Number(process.env.RUNS);
// Every run is bounded: a bridge that has not answered both requests by
// then counts as failed.
const limitMs = 60_000;

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

async function closedPort() {
  const server = net.createServer();
  const port = await listen(server);
  await new Promise((done) => server.close(done));
  return { port, close: async () => {} };
}

async function silentListener() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  const port = await listen(server);
  return {
    port,
    close: () => new Promise((done) => {
      for (const s of sockets) s.destroy();
      server.close(done);
    }),
  };
}

function once(port) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const ms = () => Number(process.hrtime.bigint() - start) / 1e6;
    const child = spawn(zindle, ['--env', 'prod', 'mcp', 'serve'], {
      stdio: ['pipe', 'pipe', 'ignore'],
      env: {
        HOME: process.env.BENCH_HOME,
        PATH: process.env.PATH,
        ZINDLE_URL: `http://127.0.0.1:${port}`,
        ZINDLE_API_KEY: 'bench-key',
      },
    });
    const times = {};
    let buffer = '';
    const timer = setTimeout(() => finish(false), limitMs);
    function finish(ok) {
      clearTimeout(timer);
      child.kill('SIGKILL');
      resolve({ ok, ...times });
    }
    child.stdout.on('data', (d) => {
      buffer += d;
      for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
        const message = JSON.parse(buffer.slice(0, nl));
        buffer = buffer.slice(nl + 1);
        if (message.id === 1) {
          times.initialize = ms();
          child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
          child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' })}\n`);
        } else if (message.id === 2) {
          times.toolsList = ms();
          times.answer = message.error ? `error: ${message.error.message}` : 'tools';
          finish(true);
        }
      }
    });
    child.stdin.write(`${JSON.stringify({
      jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
    })}\n`);
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => `${x.toFixed(0)} ms`;

console.log(`${'service'.padEnd(8)}  ${'initialize answered'.padEnd(24)}  ${'tools/list answered'.padEnd(24)}  answer`);
for (const [name, make] of [['refused', closedPort], ['silent', silentListener]]) {
  const service = await make();
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await once(service.port));
  await service.close();
  const done = results.filter((r) => r.ok);
  if (done.length < results.length) {
    const init = results.filter((r) => r.initialize !== undefined).map((r) => r.initialize);
    const initText = init.length ? `${fmt(median(init))} (max ${fmt(Math.max(...init))})` : 'none';
    console.log(`${name.padEnd(8)}  ${initText.padEnd(24)}  ` +
      `${results.length - done.length} of ${results.length} runs: none within ${limitMs} ms`);
    process.exitCode = 1;
    continue;
  }
  const init = done.map((r) => r.initialize);
  const list = done.map((r) => r.toolsList);
  console.log(`${name.padEnd(8)}  ${`${fmt(median(init))} (max ${fmt(Math.max(...init))})`.padEnd(24)}  ` +
    `${`${fmt(median(list))} (max ${fmt(Math.max(...list))})`.padEnd(24)}  ${done[0].answer}`);
}
EOF
