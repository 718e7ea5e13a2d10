// VS Code reads its mcp.json as JSON with comments. `zindle mcp install
// --host vscode` edits such a file in place, and VS Code's own parser
// (jsonc-parser, pinned in package-lock.json) reads the result without an
// error to the user's values plus the zindle server; `zindle mcp uninstall`
// gives the file back byte for byte.
//
// Run through run.sh, which passes the binary in ZINDLE_BIN.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { parse, printParseErrorCode } from 'jsonc-parser';

const zindle = process.env.ZINDLE_BIN;
if (!zindle) throw new Error('ZINDLE_BIN must name the built zindle binary');

let home;
let env;
let file;

function run(args) {
  return new Promise((resolve) => {
    execFile(zindle, args, { env, timeout: 60_000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr });
    });
  });
}

// The value VS Code reads, failing on any parse error. VS Code's file reader
// drops the byte-order mark before the parser sees the text.
function read(text) {
  const errors = [];
  const value = parse(text.replace(/^\uFEFF/, ''), errors, { allowTrailingComma: true, disallowComments: false });
  assert.deepEqual(errors.map((e) => `${printParseErrorCode(e.error)} at ${e.offset}`), []);
  return value;
}

const original = `\uFEFF// Servers for this machine; see the team wiki.
{
\t"servers": {
\t\t/* the team's search server */
\t\t"search": {
\t\t\t"type": "stdio",
\t\t\t"command": "search-mcp", // on PATH
\t\t\t"args": ["--port", "0",],
\t\t},
\t\t// "old": { "command": "gone" },
\t},
\t"inputs": [
\t\t{ "id": "token", "type": "promptString", "password": true, },
\t],
}
`;

before(() => {
  home = mkdtempSync(path.join(tmpdir(), 'zindle-jsonc-'));
  env = { HOME: home, PATH: process.env.PATH, NO_COLOR: '1' };
  file = path.join(home, '.config', 'Code', 'User', 'mcp.json');
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, original);
});

after(() => rmSync(home, { recursive: true, force: true }));

test('install edits a VS Code mcp.json with comments in place, and uninstall gives it back', async () => {
  const want = read(original);

  const install = await run(['mcp', 'install', '--host', 'vscode']);
  assert.equal(install.code, 0, install.stderr);
  const edited = readFileSync(file, 'utf8');
  const got = read(edited);
  assert.deepEqual(got, {
    ...want,
    servers: {
      ...want.servers,
      zindle: { type: 'stdio', command: 'zindle', args: ['--env', 'prod', 'mcp', 'serve'] },
    },
  });
  // Every comment and the byte-order mark are still there.
  assert.ok(edited.startsWith('\uFEFF// Servers for this machine'));
  for (const comment of ['/* the team\'s search server */', '// on PATH', '// "old": { "command": "gone" },']) {
    assert.ok(edited.includes(comment), comment);
  }

  // Written again, nothing changes.
  assert.equal((await run(['mcp', 'install', '--host', 'vscode'])).code, 0);
  assert.equal(readFileSync(file, 'utf8'), edited);

  const uninstall = await run(['mcp', 'uninstall', '--host', 'vscode']);
  assert.equal(uninstall.code, 0, uninstall.stderr);
  const back = readFileSync(file, 'utf8');
  assert.deepEqual(read(back), want);
  assert.equal(back, original);
});
