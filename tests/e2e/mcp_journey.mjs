// `zindle mcp serve` driven by the official MCP TypeScript SDK's stdio
// client, against a real zindled: list the tools, store a memory, recall it.
// Run by the end-to-end suite with ZINDLE_BIN, INTEROP_DIR (where the SDK is
// installed) and HOME (signed in to the environment "e2e").
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const require = createRequire(path.join(process.env.INTEROP_DIR, 'package.json'));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/client/stdio.js');

const transport = new StdioClientTransport({
  command: process.env.ZINDLE_BIN,
  args: ['--env', 'e2e', 'mcp', 'serve'],
  env: { HOME: process.env.HOME, PATH: process.env.PATH },
  stderr: 'inherit',
});
const client = new Client({ name: 'e2e-host', version: '1.0.0' });
await client.connect(transport);
try {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, ['zindle_store_memory', 'zindle_recall_memory',
    'zindle_list_namespaces', 'zindle_rate_memory']);
  const stored = await client.callTool({
    name: 'zindle_store_memory',
    arguments: { content: 'stored over MCP by the SDK client', namespace: 'mcp' },
  });
  assert.equal(stored.isError, false, JSON.stringify(stored));
  assert.match(stored.content[0].text, /^Stored in mcp as /);
  const recalled = await client.callTool({
    name: 'zindle_recall_memory', arguments: { query: 'SDK client' },
  });
  assert.equal(recalled.isError, false);
  assert.match(recalled.content[0].text, /stored over MCP by the SDK client/);
  console.log('mcp journey: ok');
} finally {
  await client.close();
}
