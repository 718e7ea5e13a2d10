// How long a host waits from starting the bridge to its answer to
// `initialize`, for any way of starting it (the bare program, npx, the npm
// launcher). Prints the median and the spread of N runs.
//
// Usage: node bench/launch_initialize.mjs RUNS COMMAND [ARGS...]
//   e.g. node bench/launch_initialize.mjs 20 build/dev/src/zindle --env local mcp serve
//        node bench/launch_initialize.mjs 20 npx -y zindle --env local mcp serve
// The environment is passed on as it is (point npm_config_registry at a
// registry, HOME at a clean home, ZINDLE_URL at a service). Each run is
// bounded by 30 seconds.
import { spawn } from 'node:child_process';

const [runsText, cmd, ...args] = process.argv.slice(2);
const runs = Number(runsText);
if (!Number.isInteger(runs) || runs < 1 || !cmd) {
  console.error('usage: node bench/launch_initialize.mjs RUNS COMMAND [ARGS...]');
  process.exit(2);
}

const initialize = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
}) + '\n';

function once() {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'ignore'] });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('no answer in 30 s')); }, 30_000);
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      if (!out.includes('\n')) return;
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      clearTimeout(timer);
      child.stdin.end();
      child.on('close', () => (out.includes('"id":1') ? resolve(ms) : reject(new Error(out))));
    });
    child.on('error', reject);
    child.stdin.write(initialize);
  });
}

const times = [];
for (let i = 0; i < runs; i++) times.push(await once());
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(`${[cmd, ...args].join(' ')}: median ${at(0.5).toFixed(1)} ms, ` +
  `min ${times[0].toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms (${runs} runs)`);
