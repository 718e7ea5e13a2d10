// The official MCP SDK's stdio client launches `zindle.exe --env local mcp
// serve` under Wine, the way a Windows MCP host launches the bridge, lists
// the tools and recalls through one of them. Prints the recall's text.
//
//   ZINDLE_WINE=… ZINDLE_EXE=… node tests/windows/mcp_client.mjs
//
// The SDK is the one tests/interop pins (installed by scripts/setup.sh).
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sdk = path.join(here, '..', 'interop', 'node_modules', '@modelcontextprotocol', 'sdk',
  'dist', 'esm', 'client');
const { Client } = await import(pathToFileURL(path.join(sdk, 'index.js')).href);
const { StdioClientTransport } = await import(pathToFileURL(path.join(sdk, 'stdio.js')).href);

const transport = new StdioClientTransport({
  command: process.env.ZINDLE_WINE,
  args: [process.env.ZINDLE_EXE, '--env', 'local', 'mcp', 'serve'],
  env: process.env,
  stderr: 'inherit',
});
const client = new Client({ name: 'zindle-windows-blackbox', version: '1' });
const started = Date.now();
await client.connect(transport);
console.log(`initialize answered in ${Date.now() - started} ms`);

const { tools } = await client.listTools();
const recall = tools.find((t) => t.name === 'zindle_recall_memory');
if (!recall) throw new Error(`no recall tool among ${tools.map((t) => t.name).join(', ')}`);
const result = await client.callTool({
  name: 'zindle_recall_memory',
  arguments: { query: 'ArgoCD deploy' },
});
if (result.isError) throw new Error(`the recall failed: ${JSON.stringify(result)}`);
for (const part of result.content) {
  if (part.type === 'text') console.log(part.text);
}
await client.close();
