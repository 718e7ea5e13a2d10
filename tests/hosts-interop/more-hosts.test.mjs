// More real MCP hosts read what `zindle mcp install` writes. Each host comes
// from the npm registry (pinned in package-lock.json) and runs offline, in
// a home prepared by `zindle mcp install`, against a stand-in of the
// service on 127.0.0.1:
//   opencode, Kilo, Droid             their `mcp list` starts the bridge,
//                                     which completes the MCP handshake
//                                     and lists its tools
//   Qwen Code                         the same, without the tools
//   GitHub Copilot CLI, Auggie        `mcp list --json` reads the entry
//                                     (starting a server needs an account)
// Hosts that ship no program for this system here are read by a parser
// that reads as they do: Crush (its npm package downloads its program from
// GitHub when installed, which the tests never reach) by a strict JSON
// parser, Zed and VS Code Insiders by VS Code's parser of JSON with
// comments (jsonc-parser).
//
// Run through run.sh, which passes the binary in ZINDLE_BIN.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { parse as parseJSONC } from 'jsonc-parser';

import { startUpstream } from './upstream.mjs';

const zindle = process.env.ZINDLE_BIN;
if (!zindle) throw new Error('ZINDLE_BIN must name the built zindle binary');
const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, 'node_modules');
const hostBin = path.join(modules, '.bin');
// opencode's launcher is linked to its program by an install script, which
// the setup does not run: the program is started from its platform package.
const opencode = path.join(modules, 'opencode-linux-x64', 'bin', 'opencode');
// Kilo likewise: only its Linux x64 package is installed (the launcher
// package names platform packages that the registry does not all serve, so
// its lock file could not be installed as it is).
const kilo = path.join(modules, '@kilocode', 'cli-linux-x64', 'bin', 'kilo');
const args = ['--env', 'prod', 'mcp', 'serve'];
const childLimit = 180_000;
const hostsUnderTest = ['copilot-cli', 'opencode', 'qwen-code', 'zed', 'vscode-insiders', 'kilo',
  'auggie', 'crush', 'droid'];

let root;
let home;
let work;
let env;
let upstream;

// Runs a program in the work folder with the hosts' environment; resolves
// with its exit code and output whatever the code.
function run(program, programArgs) {
  return new Promise((resolve) => {
    execFile(program, programArgs, { cwd: work, env, timeout: childLimit, maxBuffer: 16 << 20 },
      (error, stdout, stderr) => {
        resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr });
      });
  });
}

function initializeCalls() {
  return upstream.calls.filter((c) => c.call.method === 'initialize');
}

function toolsListCalls() {
  return upstream.calls.filter((c) => c.call.method === 'tools/list');
}

// Output of the hosts that draw with colours and box characters, reduced to
// its words.
function plain(text) {
  // eslint-disable-next-line no-control-regex
  return text.replace(/\x1b\[[0-9;]*m/g, '');
}

// Asserts that a host's own `mcp list` started the bridge: the bridge made
// its upstream handshake and, for a host that asks (`listsTools`), relayed
// the host's tools/list.
async function startsTheBridge(program, programArgs, connected, listsTools = true) {
  const handshakes = initializeCalls().length;
  const lists = toolsListCalls().length;
  const r = await run(program, programArgs);
  const out = plain(r.stdout + r.stderr);
  assert.equal(r.code, 0, out);
  assert.match(out, connected, out);
  assert.ok(initializeCalls().length > handshakes, `the bridge made its upstream handshake:\n${out}`);
  if (listsTools) assert.ok(toolsListCalls().length > lists, `the host listed the bridge's tools:\n${out}`);
}

const file = (...parts) => path.join(home, ...parts);

describe('more MCP hosts wired by zindle mcp install', () => {
  before(async () => {
    upstream = await startUpstream();
    root = mkdtempSync(path.join(tmpdir(), 'zindle-more-hosts-'));
    home = path.join(root, 'home');
    work = path.join(root, 'work');
    const bin = path.join(root, 'bin');
    for (const dir of [home, work, bin, file('.zindle'), file('.qwen'), file('.config', 'zed')]) {
      mkdirSync(dir, { recursive: true });
    }
    symlinkSync(zindle, path.join(bin, 'zindle'));
    symlinkSync(kilo, path.join(bin, 'kilo'));
    writeFileSync(file('.zindle', 'credentials-prod'), JSON.stringify({
      access_token: 'interop-key', active_org_id: '', client_id: 'local', email: '', env: 'prod',
      expires_at: 4102444800, issuer: 'local', org_id: '', refresh_token: '', version: 2,
      zindle_url: upstream.url,
    }, null, 2), { mode: 0o600 });
    // The users' own state, which must survive: Qwen Code trusts the work
    // folder (it starts no server in an untrusted one) and Zed has a
    // setting of its own.
    writeFileSync(file('.qwen', 'settings.json'), JSON.stringify({
      security: { folderTrust: { enabled: false } },
    }, null, 2));
    writeFileSync(file('.qwen', 'trustedFolders.json'), JSON.stringify({ [work]: 'TRUST_FOLDER' }));
    writeFileSync(file('.config', 'zed', 'settings.json'), '{\n  "ui_font_size": 16\n}\n');
    env = {
      HOME: home,
      PATH: [bin, hostBin, '/usr/local/bin', '/usr/bin', '/bin'].join(':'),
      NO_COLOR: '1',
      // The hosts run offline here: no updates, model lists, plugins,
      // telemetry or language servers.
      OPENCODE_DISABLE_AUTOUPDATE: '1',
      OPENCODE_DISABLE_MODELS_FETCH: '1',
      OPENCODE_DISABLE_DEFAULT_PLUGINS: '1',
      OPENCODE_DISABLE_LSP_DOWNLOAD: '1',
      KILO_DISABLE_AUTOUPDATE: '1',
      KILO_DISABLE_MODELS_FETCH: '1',
      KILO_DISABLE_DEFAULT_PLUGINS: '1',
      KILO_DISABLE_LSP_DOWNLOAD: '1',
      KILO_DISABLE_SHARE: '1',
      DISABLE_TELEMETRY: '1',
    };
  });

  after(async () => {
    await upstream?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('zindle mcp install writes the entries', async () => {
    const r = await run(zindle, ['mcp', 'install', '--host', hostsUnderTest.join(',')]);
    assert.equal(r.code, 0, r.stderr);
    for (const host of hostsUnderTest) assert.match(r.stdout, new RegExp(`^✓ ${host} `, 'm'), r.stdout);
  });

  test('GitHub Copilot CLI reads the entry with its tools', async () => {
    const r = await run('copilot', ['mcp', 'list', '--json']);
    assert.equal(r.code, 0, r.stderr);
    const server = JSON.parse(r.stdout).mcpServers.zindle;
    assert.equal(server.type, 'local');
    assert.equal(server.command, 'zindle');
    assert.deepEqual(server.args, args);
    assert.deepEqual(server.tools, ['*']);
    assert.equal(server.source, 'user');
    assert.equal(server.enabled, true);
  });

  test('opencode starts the bridge from its array command', async () => {
    await startsTheBridge(opencode, ['mcp', 'list'], /✓ zindle\s+connected/);
  });

  test('Kilo starts the bridge from its array command', async () => {
    await startsTheBridge('kilo', ['mcp', 'list'], /✓ zindle\s+connected/);
  });

  test('Qwen Code lists the server and connects to it', async () => {
    await startsTheBridge('qwen', ['mcp', 'list'],
      new RegExp(`✓ zindle: zindle ${args.join(' ')} \\(stdio\\) - Connected`), false);
    // The user's own settings are still there after Qwen Code read them.
    const settings = JSON.parse(readFileSync(file('.qwen', 'settings.json'), 'utf8'));
    assert.equal(settings.security.folderTrust.enabled, false);
  });

  test('Droid lists the server and connects to it', async () => {
    await startsTheBridge('droid', ['mcp', 'list'], /zindle\s+stdio\s+connected/i);
  });

  test('Auggie reads the entry', async () => {
    const r = await run('auggie', ['mcp', 'list', '--json']);
    assert.equal(r.code, 0, r.stderr);
    // The warnings about the account's own servers come first.
    const { servers } = JSON.parse(r.stdout.slice(r.stdout.indexOf('{')));
    const server = servers.find((s) => s.name === 'zindle');
    assert.ok(server, r.stdout);
    assert.equal(server.transport, 'stdio');
    assert.equal(server.command, `zindle ${args.join(' ')}`);
    assert.equal(server.enabled, true);
  });

  test('Crush, Zed and VS Code Insiders read the entry as their readers do', () => {
    const crush = JSON.parse(readFileSync(file('.config', 'crush', 'crush.json'), 'utf8'));
    assert.deepEqual(crush.mcp.zindle, { type: 'stdio', command: 'zindle', args, env: {} });

    for (const [where, key, entry] of [
      [file('.config', 'zed', 'settings.json'), 'context_servers', { command: 'zindle', args, env: {} }],
      [file('.config', 'Code - Insiders', 'User', 'mcp.json'), 'servers', { type: 'stdio', command: 'zindle', args }],
    ]) {
      const errors = [];
      const doc = parseJSONC(readFileSync(where, 'utf8'), errors, { allowTrailingComma: true });
      assert.deepEqual(errors, [], where);
      assert.deepEqual(doc[key].zindle, entry, where);
    }
    const zed = parseJSONC(readFileSync(file('.config', 'zed', 'settings.json'), 'utf8'));
    assert.equal(zed.ui_font_size, 16);
  });

  test('zindle mcp uninstall takes every entry out again', async () => {
    const r = await run(zindle, ['mcp', 'uninstall', '--host', hostsUnderTest.join(',')]);
    assert.equal(r.code, 0, r.stderr);
    const copilot = await run('copilot', ['mcp', 'list', '--json']);
    assert.equal(JSON.parse(copilot.stdout).mcpServers?.zindle, undefined);
    const oc = await run(opencode, ['mcp', 'list']);
    assert.doesNotMatch(plain(oc.stdout + oc.stderr), /zindle/);
    const qwen = await run('qwen', ['mcp', 'list']);
    assert.doesNotMatch(qwen.stdout + qwen.stderr, /zindle:/);
    // The files the hosts had before zindle wrote to them keep their own
    // settings; those zindle created are gone.
    assert.equal(JSON.parse(readFileSync(file('.config', 'zed', 'settings.json'), 'utf8')).ui_font_size, 16);
    assert.equal(JSON.parse(readFileSync(file('.qwen', 'settings.json'), 'utf8')).security.folderTrust.enabled, false);
  });
});
