// Interoperability of the built `zindle mcp serve` with an MCP client that
// nobody here wrote: the official TypeScript SDK's stdio client launches the
// bridge the way MCP hosts do and talks to it, while a stand-in of the
// service's MCP endpoint (an HTTP server on 127.0.0.1) answers upstream.
//
// Run through run.sh, which passes the binary in ZINDLE_BIN.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const zindle = process.env.ZINDLE_BIN;
if (!zindle) throw new Error('ZINDLE_BIN must name the built zindle binary');

const recallTool = {
  name: 'zindle_recall_memory',
  description: 'Recall memories.',
  inputSchema: { type: 'object', properties: { query: { type: 'string' } } },
};

// The service's MCP endpoint: POST /mcp/v1, one JSON-RPC call per request,
// answered in JSON or (tools/call) as an event stream. Records every call.
function startUpstream() {
  const calls = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/mcp/v1') {
        res.writeHead(404).end();
        return;
      }
      const call = JSON.parse(body);
      calls.push({ call, headers: req.headers });
      const answer = (payload) => ({ jsonrpc: '2.0', id: call.id, ...payload });
      switch (call.method) {
        case 'initialize':
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(answer({
            result: {
              protocolVersion: call.params.protocolVersion,
              capabilities: { tools: {} },
              serverInfo: { name: 'stand-in', version: '1' },
              instructions: 'Stand-in instructions.',
            },
          })));
          return;
        case 'tools/list':
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(answer({ result: { tools: [recallTool] } })));
          return;
        case 'tools/call': {
          const query = call.params.arguments.query;
          const payload = query === 'fail'
            ? { error: { code: -32000, message: 'vault exploded' } }
            : { result: { content: [{ type: 'text', text: `recalled: ${query}` }] } };
          res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' });
          res.end(`event: message\r\ndata: ${JSON.stringify(answer(payload))}\r\n\r\n`);
          return;
        }
        default:
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(answer({ error: { code: -32601, message: 'unknown method' } })));
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        calls,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

// A port on 127.0.0.1 on which nothing listens.
function closedPort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts the bridge as a host does and connects the SDK's client to it.
async function connect(home, zindleURL) {
  const transport = new StdioClientTransport({
    command: zindle,
    args: ['--env', 'prod', 'mcp', 'serve'],
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: home,
      ZINDLE_URL: zindleURL,
      ZINDLE_API_KEY: 'interop-key',
    },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'interop-host', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  return client;
}

describe('zindle mcp serve with the MCP TypeScript SDK', () => {
  let home;
  let upstream;

  before(async () => {
    home = mkdtempSync(path.join(tmpdir(), 'zindle-interop-'));
    upstream = await startUpstream();
  });

  after(async () => {
    await upstream.close();
    rmSync(home, { recursive: true, force: true });
  });

  test('initialize, ping, tools/list and tools/call are relayed', async () => {
    const client = await connect(home, upstream.url);
    try {
      assert.deepEqual(client.getServerVersion()?.name, 'zindle');
      assert.equal(client.getInstructions(), 'Stand-in instructions.');
      assert.ok(client.getServerCapabilities()?.tools);
      await client.ping();

      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), ['zindle_recall_memory']);

      const result = await client.callTool({
        name: 'zindle_recall_memory',
        arguments: { query: 'residency cells' },
      });
      assert.equal(result.isError, undefined);
      assert.deepEqual(result.content, [{ type: 'text', text: 'recalled: residency cells' }]);

      // The service saw the host's identity and the call without _meta.
      const upstreamInit = upstream.calls.find((c) => c.call.method === 'initialize');
      assert.equal(upstreamInit.call.params.clientInfo.name, 'interop-host');
      assert.equal(upstreamInit.headers['x-api-key'], 'interop-key');
      const upstreamCall = upstream.calls.find((c) => c.call.method === 'tools/call');
      assert.deepEqual(upstreamCall.call.params, {
        arguments: { query: 'residency cells' },
        name: 'zindle_recall_memory',
      });
      assert.equal(upstreamCall.headers['user-agent'], 'interop-host/1.0.0');
    } finally {
      await client.close();
    }
  });

  test('a failing tool call reaches the client as a tool result with isError', async () => {
    const client = await connect(home, upstream.url);
    try {
      const result = await client.callTool({
        name: 'zindle_recall_memory',
        arguments: { query: 'fail' },
      });
      assert.equal(result.isError, true);
      assert.deepEqual(result.content, [{ type: 'text', text: 'Vault error: -32000: vault exploded' }]);
    } finally {
      await client.close();
    }
  });

  test('with the service down the client gets the zindle_unreachable tool and error results', async () => {
    const down = `http://127.0.0.1:${await closedPort()}`;
    const client = await connect(home, down);
    try {
      assert.equal(client.getServerVersion()?.name, 'zindle');
      assert.equal(client.getInstructions(), undefined);

      const { tools } = await client.listTools();
      assert.equal(tools.length, 1);
      assert.equal(tools[0].name, 'zindle_unreachable');
      assert.deepEqual(tools[0].inputSchema, { type: 'object', properties: {} });
      assert.match(tools[0].description, /^Zindle at http:\/\/127\.0\.0\.1:\d+ is not reachable\./);

      const result = await client.callTool({ name: 'zindle_recall_memory', arguments: {} });
      assert.equal(result.isError, true);
      assert.match(result.content[0].text, /^Cannot connect to zindle at http:\/\/127\.0\.0\.1:\d+\.\nHints:\n/);

      const { prompts } = await client.listPrompts();
      assert.deepEqual(prompts, []);
    } finally {
      await client.close();
    }
  });
});
