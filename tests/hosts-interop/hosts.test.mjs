// The real MCP hosts read what `zindle mcp install` writes: Claude Code,
// Codex and Gemini CLI (from the npm registry, pinned in package-lock.json)
// each list the zindle server with the right command and arguments, start
// the bridge and complete the MCP handshake through it, against a stand-in
// of the service on 127.0.0.1. `zindle mcp uninstall` then takes the entry
// out again and leaves the rest of each file alone.
//
// The hosts pass few environment variables to the servers they start
// (Codex: HOME and PATH among a handful, no ZINDLE_*), so the bridge finds
// the service through the credentials file in the temporary home.
//
// Run through run.sh, which passes the binary in ZINDLE_BIN.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startUpstream } from './upstream.mjs';

const zindle = process.env.ZINDLE_BIN;
if (!zindle) throw new Error('ZINDLE_BIN must name the built zindle binary');
const here = path.dirname(fileURLToPath(import.meta.url));
const hostBin = path.join(here, 'node_modules', '.bin');
const entry = 'zindle --env prod mcp serve';
const childLimit = 120_000;

let root;
let home;
let work;
let env;
let upstream;

// Runs a program in the work folder with the hosts' environment; resolves
// with its exit code and output whatever the code.
function run(program, args) {
  return new Promise((resolve) => {
    execFile(program, args, { cwd: work, env, timeout: childLimit, maxBuffer: 16 << 20 },
      (error, stdout, stderr) => {
        resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr });
      });
  });
}

// Asks a running `codex app-server` for the status of its MCP servers, which
// starts them and lists their tools.
function codexServerStatus() {
  return new Promise((resolve, reject) => {
    const child = spawn('codex', ['app-server'], { cwd: work, env, stdio: ['pipe', 'pipe', 'pipe'] });
    let buffer = '';
    let stderr = '';
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error(`codex app-server gave no status within ${childLimit} ms: ${stderr}`));
    }, childLimit);
    child.stderr.on('data', (d) => (stderr += d));
    child.stdout.on('data', (data) => {
      buffer += data;
      for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
        const message = JSON.parse(buffer.slice(0, nl));
        buffer = buffer.slice(nl + 1);
        if (message.id !== 1) continue;
        clearTimeout(timer);
        child.kill();
        if (message.error) reject(new Error(JSON.stringify(message.error)));
        else resolve(message.result);
      }
    });
    const send = (m) => child.stdin.write(`${JSON.stringify(m)}\n`);
    send({ method: 'initialize', id: 0, params: { clientInfo: { name: 'zindle-interop', version: '1.0.0' } } });
    send({ method: 'initialized' });
    send({ method: 'mcpServerStatus/list', id: 1, params: {} });
  });
}

function initializeCalls() {
  return upstream.calls.filter((c) => c.call.method === 'initialize');
}

describe('MCP hosts wired by zindle mcp install', () => {
  before(async () => {
    upstream = await startUpstream();
    root = mkdtempSync(path.join(tmpdir(), 'zindle-hosts-'));
    home = path.join(root, 'home');
    work = path.join(root, 'work');
    const bin = path.join(root, 'bin');
    for (const dir of [home, work, bin, path.join(home, '.zindle'), path.join(home, '.codex'),
      path.join(home, '.gemini')]) {
      mkdirSync(dir, { recursive: true });
    }
    // The hosts find `zindle` on their search path, as a user's would.
    symlinkSync(zindle, path.join(bin, 'zindle'));
    // A local sign-in whose service is the stand-in.
    writeFileSync(path.join(home, '.zindle', 'credentials-prod'), JSON.stringify({
      access_token: 'interop-key', active_org_id: '', client_id: 'local', email: '', env: 'prod',
      expires_at: 4102444800, issuer: 'local', org_id: '', refresh_token: '', version: 2,
      zindle_url: upstream.url,
    }, null, 2), { mode: 0o600 });
    // The users' own state, which must survive: the work folder trusted in
    // Claude Code and Gemini CLI (they start no server in an untrusted
    // one), a Codex setting with a comment.
    // (Written as text: the number 1.50 must come back with its zero.)
    writeFileSync(path.join(home, '.claude.json'),
      `{"hasCompletedOnboarding":true,"projects":{${JSON.stringify(work)}:` +
      '{"hasTrustDialogAccepted":true,"allowedTools":[],"lastCost":1.50}}}');
    writeFileSync(path.join(home, '.gemini', 'trustedFolders.json'), JSON.stringify({ [work]: 'TRUST_FOLDER' }));
    writeFileSync(path.join(home, '.codex', 'config.toml'), '# my settings\nmodel = "o3"\n');
    env = {
      HOME: home,
      PATH: [bin, hostBin, '/usr/local/bin', '/usr/bin', '/bin'].join(':'),
      // The hosts run offline here: no update checks, telemetry or tips.
      DISABLE_AUTOUPDATER: '1',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_TELEMETRY: '1',
      NO_COLOR: '1',
    };
  });

  after(async () => {
    await upstream?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('zindle mcp install writes the three entries', async () => {
    const r = await run(zindle, ['mcp', 'install', '--host', 'claude-code,codex,gemini-cli']);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, [
      `✓ claude-code     ${path.join(home, '.claude.json')}`,
      `✓ codex           ${path.join(home, '.codex', 'config.toml')}`,
      `✓ gemini-cli      ${path.join(home, '.gemini', 'settings.json')}`,
      '',
      'Restart the affected MCP host(s) to pick up the change.',
      '',
    ].join('\n'));
    assert.match(readFileSync(path.join(home, '.claude.json'), 'utf8'), /"lastCost": 1\.50/);
  });

  test('Claude Code lists the server and connects to it', async () => {
    const before = initializeCalls().length;
    const r = await run('claude', ['mcp', 'list']);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, new RegExp(`^zindle: ${entry} - ✔ Connected$`, 'm'), r.stdout);
    assert.ok(initializeCalls().length > before, 'the bridge made its upstream handshake');
  });

  test('Gemini CLI lists the server and connects to it', async () => {
    const before = initializeCalls().length;
    const r = await run('gemini', ['mcp', 'list']);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout + r.stderr, new RegExp(`✓ zindle: ${entry} \\(stdio\\) - Connected`), r.stdout);
    assert.ok(initializeCalls().length > before, 'the bridge made its upstream handshake');
  });

  test('Codex lists the server with its command and arguments', async () => {
    const r = await run('codex', ['mcp', 'list', '--json']);
    assert.equal(r.code, 0, r.stderr);
    const servers = JSON.parse(r.stdout);
    assert.equal(servers.length, 1);
    assert.equal(servers[0].name, 'zindle');
    assert.equal(servers[0].enabled, true);
    assert.equal(servers[0].transport.type, 'stdio');
    assert.equal(servers[0].transport.command, 'zindle');
    assert.deepEqual(servers[0].transport.args, ['--env', 'prod', 'mcp', 'serve']);
  });

  test('Codex starts the bridge and gets its tools', async () => {
    const status = await codexServerStatus();
    const zindleStatus = status.data.find((s) => s.name === 'zindle');
    assert.ok(zindleStatus, JSON.stringify(status));
    assert.equal(zindleStatus.toolsError ?? null, null);
    assert.equal(zindleStatus.serverInfo.name, 'zindle');
    assert.deepEqual(Object.keys(zindleStatus.tools), ['zindle_recall_memory']);
    // The bridge found the service through the credentials file alone, and
    // used the sign-in's key.
    const last = initializeCalls().at(-1);
    assert.equal(last.headers.authorization, 'Bearer interop-key');
  });

  test('zindle mcp uninstall takes the entries out and keeps the rest', async () => {
    const r = await run(zindle, ['mcp', 'uninstall', '--host', 'claude-code,codex,gemini-cli']);
    assert.equal(r.code, 0, r.stderr);
    const claude = await run('claude', ['mcp', 'list']);
    assert.doesNotMatch(claude.stdout, /zindle/);
    const codex = await run('codex', ['mcp', 'list', '--json']);
    assert.deepEqual(JSON.parse(codex.stdout), []);
    const gemini = await run('gemini', ['mcp', 'list']);
    assert.doesNotMatch(gemini.stdout + gemini.stderr, /zindle:/);

    // The blank line that set the table apart stays.
    assert.equal(readFileSync(path.join(home, '.codex', 'config.toml'), 'utf8'), '# my settings\nmodel = "o3"\n\n');
    const claudeJSON = JSON.parse(readFileSync(path.join(home, '.claude.json'), 'utf8'));
    assert.equal(claudeJSON.projects[work].hasTrustDialogAccepted, true);
  });
});
