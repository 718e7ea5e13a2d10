// Writes a realistic ~/.claude.json of about the given size (default 20 MB):
// Claude Code keeps per-project state and prompt history in that file, so
// on a busy machine it holds many projects, each with long histories,
// pasted contents, costs and token counts, written with two-space
// indentation. The content is fixed (a seeded generator), so runs compare.
//
// Usage: node bench/claude_json_gen.mjs <out-file> [size-in-MB]
import { writeFileSync } from 'node:fs';

const [out, sizeArg] = process.argv.slice(2);
if (!out) {
  console.error('usage: claude_json_gen.mjs <out-file> [size-in-MB]');
  process.exit(2);
}
const target = Number(sizeArg ?? 20) * 1000 * 1000;

let seed = 42;
const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const pick = (list) => list[Math.floor(rand() * list.length)];
const words = ['fix', 'the', 'failing', 'test', 'in', 'auth', 'module', 'refactor', 'parser',
  'add', 'logging', 'to', 'retry', 'loop', 'why', 'does', 'build', 'break', 'on', 'CI', 'résumé',
  'naïve', 'café', '数据', '→', 'emoji ✨', 'quote "x"', 'path C:\\Users\\ana', 'tab\there'];
const sentence = (n) => Array.from({ length: n }, () => pick(words)).join(' ');

const doc = {
  numStartups: 1843,
  installMethod: 'npm-global',
  autoUpdates: false,
  tipsHistory: { 'memory-command': 12, 'theme-command': 3, 'prompt-queue': 40 },
  userID: '9f0c0b6a7c1e4d55a1d0e7e2c6b7f3aa9f0c0b6a7c1e4d55a1d0e7e2c6b7f3aa',
  firstStartTime: '2025-01-14T09:12:44.120Z',
  oauthAccount: { accountUuid: 'a1b2', emailAddress: 'ana@example.com', organizationRole: 'admin' },
  projects: {},
  mcpServers: {
    github: { type: 'stdio', command: 'npx', args: ['-y', '@modelcontextprotocol/server-github'],
      env: { GITHUB_TOKEN: 'ghp_example' } },
  },
  cachedChangelog: `# Changelog\n\n${sentence(400)}`,
  hasCompletedOnboarding: true,
  lastReleaseNotesSeen: '2.1.0',
};

let size = 0;
for (let p = 0; size < target; p++) {
  const history = Array.from({ length: 100 }, (_, i) => ({
    display: sentence(8 + Math.floor(rand() * 40)),
    pastedContents: i % 7 === 0 ? { 1: { id: 1, type: 'text', content: sentence(200) } } : {},
  }));
  doc.projects[`/home/ana/src/project-${p}`] = {
    allowedTools: ['Bash(npm test:*)', 'Edit'],
    history,
    mcpContextUris: [],
    mcpServers: p % 10 === 0 ? { zindle: { command: 'zindle', args: ['--env', 'prod', 'mcp', 'serve'], env: {} } } : {},
    enabledMcpjsonServers: [],
    disabledMcpjsonServers: [],
    hasTrustDialogAccepted: true,
    projectOnboardingSeenCount: 4,
    lastCost: Number((rand() * 3).toFixed(7)),
    lastAPIDuration: Math.floor(rand() * 900000),
    lastDuration: Math.floor(rand() * 9000000),
    lastLinesAdded: Math.floor(rand() * 2000),
    lastLinesRemoved: Math.floor(rand() * 800),
    lastTotalInputTokens: Math.floor(rand() * 5e6),
    lastTotalOutputTokens: Math.floor(rand() * 4e5),
    lastSessionId: `5d9c${p}-1a2b-4c3d-9e8f-${(1e11 + p).toString(16)}`,
    exampleFiles: ['src/main.ts', 'src/app.tsx', 'README.md'],
  };
  if (p % 5 === 4) size = Buffer.byteLength(JSON.stringify(doc, null, 2));
}
writeFileSync(out, JSON.stringify(doc, null, 2));
