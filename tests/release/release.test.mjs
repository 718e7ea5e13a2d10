// The release channels, installed the way users install them, from the
// folder that scripts/release.sh made (ZINDLE_DIST). Every server listens on
// 127.0.0.1 on a free port; every child process has a time limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The stand-in of the service that the real-hosts test uses, and its hosts.
import { startUpstream } from '../hosts-interop/upstream.mjs';

const hostBin = fileURLToPath(new URL('../hosts-interop/node_modules/.bin', import.meta.url));

const dist = process.env.ZINDLE_DIST;
assert.ok(dist, 'ZINDLE_DIST names the folder that scripts/release.sh filled');

const record = JSON.parse(fs.readFileSync(path.join(dist, 'release.json'), 'utf8'));
const version = record.tag_name.replace(/^cli-v/, '');

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs a program to its end (killed after `timeout` ms) with only the given
// environment on top of PATH; resolves to its status and both outputs. The
// event loop stays free, so servers of this process can answer it.
function run(cmd, args, { env = {}, cwd, timeout = 120_000, input } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, {
      cwd,
      timeout,
      stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
      env: { PATH: process.env.PATH, LANG: 'C.UTF-8', ...env },
    });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
    if (input !== undefined) {
      child.stdin.on('error', () => {});  // a program that does not read
      child.stdin.end(input);
    }
  });
}

async function ok(cmd, args, opts) {
  const res = await run(cmd, args, opts);
  assert.equal(res.status, 0, `${cmd} ${args.join(' ')} failed (${res.signal ?? res.status}):\n${res.stdout}\n${res.stderr}`);
  return res;
}

// Serves `[...records]` as the release list on 127.0.0.1.
async function releaseList(t, records) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(records));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}/releases?per_page=50`;
}

// The record of a later release made the same way: the same assets under
// the next patch version.
function nextRecord() {
  const parts = version.split('.').map(Number);
  parts[parts.length - 1] += 1;
  const next = parts.join('.');
  const text = JSON.stringify(record).replaceAll(record.tag_name, `cli-v${next}`)
    .replaceAll(`zindle-${version}-`, `zindle-${next}-`)
    .replaceAll(`zindle_${version}_`, `zindle_${next}_`);
  return { next, record: JSON.parse(text) };
}

function upgrade(binary, url, env = {}) {
  return run(binary, ['upgrade'], {
    env: { HOME: path.dirname(binary), ZINDLE_RELEASES_URL: url, NO_COLOR: '1', ...env },
  });
}

async function extracted(t, arch = 'amd64') {
  const dir = tempDir(t, 'zindle-archive-');
  await ok('tar', ['-xzf', path.join(dist, `zindle-${version}-linux-${arch}.tar.gz`), '-C', dir]);
  return path.join(dir, `zindle-${version}-linux-${arch}`);
}

// The arm64 program runs under qemu-user-static (no binfmt registration).
const qemu = ['qemu-aarch64-static', '-L', '/'];

// The ELF machine of a program and the glibc versions it needs, by readelf.
async function elf(program) {
  const header = (await ok('readelf', ['-h', program])).stdout;
  const needs = (await ok('readelf', ['-V', '--wide', program])).stdout;
  const dynamic = (await ok('readelf', ['-d', program])).stdout;
  const glibc = Math.max(...[...needs.matchAll(/GLIBC_2\.(\d+)/g)].map((m) => Number(m[1])));
  return {
    machine: header.match(/Machine:\s+(.*)/)[1].trim(),
    glibc,
    needed: [...dynamic.matchAll(/\(NEEDED\).*\[(.*)\]/g)].map((m) => m[1]).sort(),
  };
}

test('the checksums and the release record name every asset', () => {
  const sums = fs.readFileSync(path.join(dist, 'SHA256SUMS'), 'utf8').trim().split('\n');
  const names = sums.map((line) => line.split(/\s+/)[1]);
  for (const arch of ['amd64', 'arm64']) {
    assert.ok(names.includes(`zindle-${version}-linux-${arch}.tar.gz`), names.join(' '));
  }
  for (const line of sums) {
    const [digest, name] = line.split(/\s+/);
    const bytes = fs.readFileSync(path.join(dist, name));
    assert.equal(createHash('sha256').update(bytes).digest('hex'), digest, name);
  }
  assert.equal(record.draft, false);
  assert.equal(record.prerelease, false);
  assert.deepEqual(record.assets.map((a) => a.name), names);
  for (const a of record.assets) {
    assert.ok(a.name.startsWith('zindle-') || a.name.startsWith('zindle_'), a.name);
    assert.equal(a.browser_download_url,
      `https://github.com/TarnwickLabs/homebrew-vyr/releases/download/cli-v${version}/${a.name}`);
  }
});

test('the linux-amd64 archive holds the program, the README and its completions', async (t) => {
  const dir = await extracted(t);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['README.md', 'completions', 'zindle']);
  assert.deepEqual(fs.readdirSync(path.join(dir, 'completions')).sort(),
    ['_zindle', 'zindle.bash', 'zindle.fish', 'zindle.ps1']);
  assert.equal((await ok(path.join(dir, 'zindle'), ['--version'])).stdout, `zindle, version ${version}\n`);
  const shells = { 'zindle.bash': 'bash', _zindle: 'zsh', 'zindle.fish': 'fish', 'zindle.ps1': 'powershell' };
  for (const [file, shell] of Object.entries(shells)) {
    const want = (await ok(path.join(dir, 'zindle'), ['completion', shell])).stdout;
    assert.equal(fs.readFileSync(path.join(dir, 'completions', file), 'utf8'), want, file);
  }
  await ok('bash', ['-n', path.join(dir, 'completions', 'zindle.bash')]);
});

// Both Linux archives carry the portable program: libcurl, OpenSSL and the
// C++ runtime linked in, nothing but glibc's libraries needed.
test('the Linux archives hold portable programs for their processor', async (t) => {
  const cases = [
    { arch: 'amd64', machine: /X86-64/, loader: 'ld-linux-x86-64.so.2' },
    { arch: 'arm64', machine: /AArch64/, loader: 'ld-linux-aarch64.so.1' },
  ];
  for (const c of cases) {
    await t.test(c.arch, async () => {
      const dir = await extracted(t, c.arch);
      assert.deepEqual(fs.readdirSync(dir).sort(), ['README.md', 'completions', 'zindle']);
      const info = await elf(path.join(dir, 'zindle'));
      assert.match(info.machine, c.machine);
      // Built against glibc 2.31 (Debian 11, Ubuntu 20.04).
      assert.ok(info.glibc <= 31, `${c.arch} needs glibc 2.${info.glibc}`);
      for (const lib of info.needed) {
        assert.ok(['libc.so.6', 'libm.so.6', 'libpthread.so.0', 'libdl.so.2', 'librt.so.1', c.loader]
          .includes(lib), `${c.arch} needs ${lib}`);
      }
    });
  }
});

test('upgrade finds this release in the record and is on the latest version', async (t) => {
  const dir = await extracted(t);
  const url = await releaseList(t, [record]);
  const res = await upgrade(path.join(dir, 'zindle'), url);
  assert.equal(res.status, 0, res.stderr);
  assert.equal(res.stdout,
    `Current : ${version}\nLatest  : ${version}\n\nAlready on the latest CLI version (${version}).\n`);
});

test('upgrade from a download names the next release and its asset for this system', async (t) => {
  const { next, record: later } = nextRecord();
  const url = await releaseList(t, [record, later]);
  const page = 'https://github.com/TarnwickLabs/homebrew-vyr/releases';
  // Each Linux archive's program names its own system (arm64's under qemu).
  for (const { arch, prefix } of [{ arch: 'amd64', prefix: [] }, { arch: 'arm64', prefix: qemu }]) {
    await t.test(`linux/${arch}`, async () => {
      const program = path.join(await extracted(t, arch), 'zindle');
      const [cmd, ...args] = [...prefix, program, 'upgrade'];
      const res = await run(cmd, args, {
        env: { HOME: path.dirname(program), ZINDLE_RELEASES_URL: url, NO_COLOR: '1' },
      });
      assert.equal(res.status, 0, res.stderr);
      assert.equal(res.stdout, `Current : ${version}\nLatest  : ${next}\n\n` +
        `Download ${next} for linux/${arch} from ${page}/tag/cli-v${next}\n`);
    });
  }
  // Each system's download line leads to an asset of that release.
  const systems = {
    'linux/amd64': 'linux-amd64.tar.gz',
    'linux/arm64': 'linux-arm64.tar.gz',
    'windows/amd64': 'windows-amd64.zip',
  };
  for (const [system, suffix] of Object.entries(systems)) {
    if (!record.assets.some((a) => a.name.endsWith(suffix))) continue;
    const asset = later.assets.find((a) => a.name === `zindle-${next}-${suffix}`);
    assert.ok(asset, `no ${system} asset in the later record`);
    assert.equal(asset.browser_download_url, `${page}/download/cli-v${next}/zindle-${next}-${suffix}`);
  }
});

// ---------------------------------------------------------------- npm

// A verdaccio registry of this test's own on 127.0.0.1: its storage in a
// temporary folder, no uplinks (nothing is ever fetched from elsewhere), and
// a user whose token publishes.
async function startRegistry(t) {
  const dir = tempDir(t, 'zindle-registry-');
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'config.yaml'), [
    `storage: ${path.join(dir, 'storage')}`,
    'auth:',
    '  htpasswd:',
    `    file: ${path.join(dir, 'htpasswd')}`,
    'uplinks: {}',
    'packages:',
    "  '**':",
    '    access: $all',
    '    publish: $authenticated',
    'log: { type: stdout, format: pretty, level: warn }',
    '',
  ].join('\n'));
  const child = spawn(fileURLToPath(new URL('node_modules/.bin/verdaccio', import.meta.url)),
    ['--config', path.join(dir, 'config.yaml'), '--listen', `127.0.0.1:${port}`],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, HOME: dir } });
  let log = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { log += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { log += d; });
  t.after(() => child.kill('SIGTERM'));
  const url = `http://127.0.0.1:${port}/`;
  for (let i = 0; ; i++) {
    try {
      const res = await fetch(`${url}-/ping`);
      if (res.ok) break;
    } catch { /* not listening yet */ }
    assert.ok(i < 150 && child.exitCode === null, `verdaccio did not start:\n${log}`);
    await new Promise((r) => setTimeout(r, 200));
  }
  const res = await fetch(`${url}-/user/org.couchdb.user:release`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'release', password: 'release-test-only' }),
  });
  assert.ok(res.ok, `adding the registry's user: HTTP ${res.status}`);
  const { token } = await res.json();
  return { url, port, token };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = http.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A user's clean home whose npm reaches only the test registry.
function npmHome(t, registry) {
  const home = tempDir(t, 'zindle-npm-home-');
  const npmrc = path.join(home, '.npmrc');
  fs.writeFileSync(npmrc, `//127.0.0.1:${registry.port}/:_authToken=${registry.token}\n`);
  return {
    home,
    env: {
      HOME: home,
      npm_config_registry: registry.url,
      npm_config_userconfig: npmrc,
      npm_config_cache: path.join(home, '.npm'),
      npm_config_update_notifier: 'false',
      npm_config_audit: 'false',
      npm_config_fund: 'false',
      NO_COLOR: '1',
    },
  };
}

test('npm: published to a registry, installed with npm install -g and npx', async (t) => {
  const registry = await startRegistry(t);
  const publisher = npmHome(t, registry);
  const packages = fs.readdirSync(path.join(dist, 'npm')).sort();
  assert.ok(packages.includes('zindle') && packages.includes('zindle-linux-x64'), packages.join(' '));
  // The arm64 package is there for npm to pick on such machines.
  const arm64 = JSON.parse(fs.readFileSync(path.join(dist, 'npm', 'zindle-linux-arm64', 'package.json'), 'utf8'));
  assert.deepEqual([arm64.os, arm64.cpu], [['linux'], ['arm64']]);
  assert.match((await elf(path.join(dist, 'npm', 'zindle-linux-arm64', 'bin', 'zindle'))).machine, /AArch64/);
  // The platform packages first, so that zindle's optional dependencies exist.
  for (const name of [...packages.filter((n) => n !== 'zindle'), 'zindle']) {
    await ok('npm', ['publish', path.join(dist, 'npm', name)], { env: publisher.env, timeout: 180_000 });
  }
  const { next, record: later } = nextRecord();
  const releasesURL = await releaseList(t, [record, later]);
  const installed = (channel, command) =>
    `Current : ${version}\nLatest  : ${next}\n\nInstalled with ${channel}. Upgrade with:\n\n    ${command}\n`;
  const npxSentence = 'npx always runs the newest release; nothing to upgrade ' +
    '(pin a version with `npx zindle@<version>`).';

  await t.test('npm install -g puts the program itself on PATH, inside node_modules/zindle/', async () => {
    const user = npmHome(t, registry);
    const prefix = path.join(user.home, 'prefix');
    await ok('npm', ['install', '-g', '--prefix', prefix, 'zindle'], { env: user.env, timeout: 180_000 });
    const bin = path.join(prefix, 'bin', 'zindle');
    const real = fs.realpathSync(bin);
    assert.match(real, /\/node_modules\/zindle\/bin\/zindle$/);
    assert.equal(fs.readFileSync(real).subarray(0, 4).toString('latin1'), '\x7fELF',
      'the linked command is the program, not a JavaScript launcher');
    assert.equal((await ok(bin, ['--version'])).stdout, `zindle, version ${version}\n`);
    const env = { HOME: user.home, ZINDLE_RELEASES_URL: releasesURL, NO_COLOR: '1' };
    assert.equal((await ok(bin, ['upgrade'], { env })).stdout,
      installed('npm', 'npm install -g zindle@latest'));
    assert.equal((await ok(bin, ['upgrade'], { env: { ...env, ZINDLE_LAUNCHER: 'npx' } })).stdout,
      installed('npx', npxSentence));
  });

  await t.test('npx -y zindle runs the program from its own cache', async () => {
    const user = npmHome(t, registry);
    const cwd = tempDir(t, 'zindle-npx-cwd-');
    const env = { ...user.env, ZINDLE_RELEASES_URL: releasesURL };
    assert.equal((await ok('npx', ['-y', 'zindle', '--version'], { env, cwd, timeout: 180_000 })).stdout,
      `zindle, version ${version}\n`);
    assert.equal((await ok('npx', ['-y', 'zindle', 'upgrade'], { env: { ...env, ZINDLE_LAUNCHER: 'npx' }, cwd })).stdout,
      installed('npx', npxSentence));
    // Installed by npx, the program is still inside node_modules/zindle/.
    assert.equal((await ok('npx', ['-y', 'zindle', 'upgrade'], { env, cwd })).stdout,
      installed('npm', 'npm install -g zindle@latest'));
  });

  await t.test('Claude Code starts the entry written with ZINDLE_LAUNCHER=npx', async () => {
    const user = npmHome(t, registry);
    const upstream = await startUpstream();
    t.after(() => upstream.close());
    const work = path.join(user.home, 'work');
    const prefix = path.join(user.home, 'prefix');
    fs.mkdirSync(path.join(user.home, '.zindle'), { recursive: true });
    fs.mkdirSync(work);
    // A local sign-in whose service is the stand-in, and a work folder the
    // user trusts in Claude Code (it starts no server in another).
    fs.writeFileSync(path.join(user.home, '.zindle', 'credentials-prod'), JSON.stringify({
      access_token: 'release-key', active_org_id: '', client_id: 'local', email: '', env: 'prod',
      expires_at: 4102444800, issuer: 'local', org_id: '', refresh_token: '', version: 2,
      zindle_url: upstream.url,
    }), { mode: 0o600 });
    fs.writeFileSync(path.join(user.home, '.claude.json'), JSON.stringify({
      hasCompletedOnboarding: true,
      projects: { [work]: { hasTrustDialogAccepted: true, allowedTools: [] } },
    }));
    await ok('npm', ['install', '-g', '--prefix', prefix, 'zindle'], { env: user.env, timeout: 180_000 });
    const env = {
      ...user.env,
      PATH: [path.join(prefix, 'bin'), hostBin, process.env.PATH].join(':'),
      DISABLE_AUTOUPDATER: '1',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_TELEMETRY: '1',
      MCP_TIMEOUT: '60000',
    };
    await ok('zindle', ['mcp', 'install', '--host', 'claude-code'],
      { env: { ...env, ZINDLE_LAUNCHER: 'npx' }, cwd: work });
    const entry = JSON.parse(fs.readFileSync(path.join(user.home, '.claude.json'), 'utf8')).mcpServers.zindle;
    assert.equal(entry.command, 'npx');
    assert.deepEqual(entry.args, ['-y', 'zindle', '--env', 'prod', 'mcp', 'serve']);
    // npx's first run fills its cache from the registry, as a user's would.
    await ok('npx', ['-y', 'zindle', '--version'], { env, cwd: work, timeout: 180_000 });
    const before = upstream.calls.filter((c) => c.call.method === 'initialize').length;
    const res = await ok('claude', ['mcp', 'list'], { env, cwd: work, timeout: 180_000 });
    assert.match(res.stdout, /^zindle: npx -y zindle --env prod mcp serve - ✔ Connected$/m, res.stdout);
    assert.ok(upstream.calls.filter((c) => c.call.method === 'initialize').length > before,
      'the bridge that npx started made its upstream handshake');
  });

  await t.test('with install scripts off, the JavaScript launcher starts the program', async () => {
    const user = npmHome(t, registry);
    const prefix = path.join(user.home, 'prefix');
    await ok('npm', ['install', '-g', '--ignore-scripts', '--prefix', prefix, 'zindle'],
      { env: user.env, timeout: 180_000 });
    const bin = path.join(prefix, 'bin', 'zindle');
    assert.match(fs.readFileSync(fs.realpathSync(bin), 'utf8'), /^#!\/usr\/bin\/env node/);
    assert.equal((await ok(bin, ['--version'], { env: user.env })).stdout, `zindle, version ${version}\n`);
    const res = await run(bin, ['no-such-command'], { env: user.env });
    assert.equal(res.status, 2, 'the program\'s exit status passes through');
    assert.match(res.stderr, /^Error: unknown command "no-such-command" for "zindle"/);
    const env = { HOME: user.home, ZINDLE_RELEASES_URL: releasesURL, NO_COLOR: '1' };
    assert.equal((await ok(bin, ['upgrade'], { env })).stdout,
      installed('npm', 'npm install -g zindle@latest'));
  });
});

// ---------------------------------------------------------------- Python

function wheelPath(machine = 'x86_64') {
  const wheels = fs.readdirSync(dist).filter((n) => n.endsWith(`_${machine}.whl`));
  assert.equal(wheels.length, 1, wheels.join(' '));
  assert.match(wheels[0], new RegExp(`^zindle-${version.replaceAll('.', '\\.')}-py3-none-manylinux_2_\\d+_${machine}\\.whl$`));
  return path.join(dist, wheels[0]);
}

// Each wheel's manylinux tag is the newest glibc its own program needs.
test('python: one wheel per processor, tagged with its program\'s glibc need', async (t) => {
  assert.equal(fs.readdirSync(dist).filter((n) => n.endsWith('.whl')).length, 2);
  for (const { machine, arch } of [{ machine: 'x86_64', arch: 'amd64' }, { machine: 'aarch64', arch: 'arm64' }]) {
    const need = (await elf(path.join(await extracted(t, arch), 'zindle'))).glibc;
    assert.match(path.basename(wheelPath(machine)), new RegExp(`-manylinux_2_${need}_${machine}\\.whl$`));
  }
});

// pip never reaches an index: everything it installs is the wheel.
const offlinePip = { PIP_NO_INDEX: '1', PIP_DISABLE_PIP_VERSION_CHECK: '1', PYTHONDONTWRITEBYTECODE: '1' };

test('python: the wheel installed with pip, and in uv\'s layouts, names its channel', async (t) => {
  const wheel = wheelPath();
  const { next, record: later } = nextRecord();
  const releasesURL = await releaseList(t, [record, later]);
  const cases = [
    { name: 'a virtual environment (pip)', venv: 'venv', channel: 'pip', command: 'pip install --upgrade zindle' },
    { name: 'a uv tool environment', venv: 'share/uv/tools/zindle', channel: 'uv', command: 'uv tool upgrade zindle' },
    { name: 'a uvx environment in uv\'s cache', venv: 'cache/uv/archive-v0/Xk2b9', channel: 'uvx',
      command: 'uvx zindle@latest', env: { UV: '/usr/bin/uv' } },
  ];
  const home = tempDir(t, 'zindle-python-');
  // One pip installs into each environment (--python), as uv would: making
  // an environment without pip is much cheaper.
  let pip;
  for (const c of cases) {
    await t.test(c.name, async () => {
      const venv = path.join(home, c.venv);
      await ok('python3', ['-m', 'venv', ...(pip ? ['--without-pip'] : []), venv]);
      pip ??= path.join(venv, 'bin', 'pip');
      await ok(pip, ['--python', path.join(venv, 'bin', 'python'), 'install', wheel],
        { env: { HOME: home, ...offlinePip } });
      const bin = path.join(venv, 'bin', 'zindle');
      assert.equal((await ok(bin, ['--version'])).stdout, `zindle, version ${version}\n`);
      const res = await ok(bin, ['upgrade'], {
        env: { HOME: home, ZINDLE_RELEASES_URL: releasesURL, NO_COLOR: '1', ...(c.env ?? {}) },
      });
      assert.equal(res.stdout, `Current : ${version}\nLatest  : ${next}\n\n` +
        `Installed with ${c.channel}. Upgrade with:\n\n    ${c.command}\n`);
    });
  }
});

test('python: pipx install of the wheel puts zindle on PATH and names pipx', async (t) => {
  const wheel = wheelPath();
  const home = tempDir(t, 'zindle-pipx-');
  const env = {
    HOME: home,
    PIPX_HOME: path.join(home, '.local', 'share', 'pipx'),
    PIPX_BIN_DIR: path.join(home, '.local', 'bin'),
    ...offlinePip,
  };
  await ok('pipx', ['install', wheel], { env, timeout: 180_000 });
  const bin = path.join(env.PIPX_BIN_DIR, 'zindle');
  assert.equal((await ok(bin, ['--version'])).stdout, `zindle, version ${version}\n`);
  const { next, record: later } = nextRecord();
  const releasesURL = await releaseList(t, [record, later]);
  const res = await ok(bin, ['upgrade'], { env: { HOME: home, ZINDLE_RELEASES_URL: releasesURL, NO_COLOR: '1' } });
  assert.equal(res.stdout, `Current : ${version}\nLatest  : ${next}\n\n` +
    'Installed with pipx. Upgrade with:\n\n    pipx upgrade zindle\n');
  await ok('pipx', ['uninstall', 'zindle'], { env });
  assert.ok(!fs.existsSync(bin), 'pipx uninstall removes the command');
});

// ---------------------------------------------------------------- Debian

// Both packages, amd64's and the cross-built arm64 one, hold the same
// files; the arm64 programs run under qemu with this machine's multiarch
// arm64 libraries (what the cross build linked against).
const debArchs = [
  { arch: 'amd64', machine: /X86-64/, prefix: [] },
  { arch: 'arm64', machine: /AArch64/, prefix: qemu },
];
const debFiles = [
  ['usr/bin/zindle', '-rwxr-xr-x'],
  ['usr/bin/zindled', '-rwxr-xr-x'],
  ['usr/share/bash-completion/completions/zindle', '-rw-r--r--'],
  ['usr/share/zsh/vendor-completions/_zindle', '-rw-r--r--'],
  ['usr/share/fish/vendor_completions.d/zindle.fish', '-rw-r--r--'],
  ['usr/lib/systemd/user/zindled.service', '-rw-r--r--'],
];
const debField = async (deb, name) => (await ok('dpkg-deb', ['-f', deb, name])).stdout.trim();
// The package names of a Depends field, without versions, one set per
// alternative group.
const dependedOn = (depends) => depends.split(',').map((group) =>
  group.split('|').map((alt) => alt.replace(/\(.*\)/, '').trim()).join(' | ')).sort();

for (const { arch, machine, prefix } of debArchs) {
  test(`debian ${arch}: the package passes lintian and holds both programs, completions and the user unit`, async (t) => {
    const deb = path.join(dist, `zindle_${version}_${arch}.deb`);
    const lint = await run('lintian', ['--allow-root', '--fail-on', 'error', deb], { timeout: 300_000 });
    assert.equal(lint.status, 0, `lintian found errors:\n${lint.stdout}${lint.stderr}`);
    assert.doesNotMatch(lint.stdout, /^E: /m, lint.stdout);

    assert.equal(await debField(deb, 'Package'), 'zindle');
    assert.equal(await debField(deb, 'Version'), version);
    assert.equal(await debField(deb, 'Architecture'), arch);
    const depends = await debField(deb, 'Depends');
    for (const lib of ['libc6', 'libcurl4', 'libssl3', 'libsqlite3-0', 'libcpp-httplib0.11']) {
      assert.match(depends, new RegExp(`(^|, )${lib}\\b`), depends);
    }

    const listed = (await ok('dpkg-deb', ['-c', deb])).stdout;
    for (const [file, mode] of debFiles) {
      assert.match(listed, new RegExp(`^${mode} root/root .* \\./${file}$`, 'm'), file);
    }

    const root = tempDir(t, 'zindle-deb-');
    await ok('dpkg-deb', ['-x', deb, root]);
    for (const program of ['zindle', 'zindled']) {
      assert.match((await elf(path.join(root, 'usr/bin', program))).machine, machine, program);
    }
    const exec = (program, args) => prefix.length
      ? ok(prefix[0], [...prefix.slice(1), path.join(root, 'usr/bin', program), ...args])
      : ok(path.join(root, 'usr/bin', program), args);
    assert.equal((await exec('zindle', ['--version'])).stdout, `zindle, version ${version}\n`);
    assert.match((await exec('zindled', ['--help'])).stdout, /^Usage: zindled/);
    const unit = fs.readFileSync(path.join(root, 'usr/lib/systemd/user/zindled.service'), 'utf8');
    assert.match(unit, /^ExecStart=\/usr\/bin\/zindled$/m);
    assert.match(unit, /^WantedBy=default\.target$/m);
  });
}

test('debian: the arm64 package depends on the same packages as amd64 and holds the same other files', async (t) => {
  const [amd64, arm64] = debArchs.map(({ arch }) => path.join(dist, `zindle_${version}_${arch}.deb`));
  assert.deepEqual(dependedOn(await debField(arm64, 'Depends')), dependedOn(await debField(amd64, 'Depends')));
  const roots = [];
  for (const deb of [amd64, arm64]) {
    const root = tempDir(t, 'zindle-deb-');
    await ok('dpkg-deb', ['-x', deb, root]);
    roots.push(root);
  }
  for (const [file] of debFiles.filter(([file]) => !file.startsWith('usr/bin/'))
    .concat([['usr/share/doc/zindle/copyright'], ['usr/share/doc/zindle/changelog.gz']])) {
    assert.ok(fs.readFileSync(path.join(roots[1], file)).equals(fs.readFileSync(path.join(roots[0], file))), file);
  }
});

// ---------------------------------------------------------------- Homebrew

test('homebrew: the formula is valid Ruby and points at the archives with their checksums', async () => {
  const formula = path.join(dist, 'zindle.rb');
  assert.equal((await ok('ruby', ['-c', formula])).stdout.trim(), 'Syntax OK');
  const text = fs.readFileSync(formula, 'utf8');
  assert.match(text, new RegExp(`^  version "${version.replaceAll('.', '\\.')}"$`, 'm'));
  const urls = [...text.matchAll(/url "([^"]+)"\n\s+sha256 "([0-9a-f]{64})"/g)];
  assert.ok(urls.length >= 1, text);
  for (const [, url, sha] of urls) {
    const asset = record.assets.find((a) => a.browser_download_url === url);
    assert.ok(asset, `${url} is no asset of the release`);
    assert.equal(`sha256:${sha}`, asset.digest, url);
  }
});
