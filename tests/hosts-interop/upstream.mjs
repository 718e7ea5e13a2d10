// A stand-in of the service for the hosts' bridges: the MCP endpoint
// (POST /mcp/v1, one JSON-RPC call per request, answered in JSON) and the
// agent list that `mcp install` asks for, on 127.0.0.1. Records every call.
import http from 'node:http';

export const recallTool = {
  name: 'zindle_recall_memory',
  description: 'Recall memories.',
  inputSchema: { type: 'object', properties: { query: { type: 'string' } } },
};

export function startUpstream() {
  const calls = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      if (req.method === 'GET' && req.url === '/api/v1/agents') {
        res.writeHead(200, { 'Content-Type': 'application/json' }).end('[]');
        return;
      }
      if (req.method !== 'POST' || req.url !== '/mcp/v1') {
        res.writeHead(404).end();
        return;
      }
      let call;
      try {
        call = JSON.parse(body);
      } catch {
        res.writeHead(400).end();
        return;
      }
      calls.push({ call, headers: req.headers });
      const answer = (payload) => JSON.stringify({ jsonrpc: '2.0', id: call.id, ...payload });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      switch (call.method) {
        case 'initialize':
          res.end(answer({
            result: {
              protocolVersion: call.params?.protocolVersion ?? '2025-06-18',
              capabilities: { tools: {} },
              serverInfo: { name: 'stand-in', version: '1' },
              instructions: 'Stand-in instructions.',
            },
          }));
          return;
        case 'tools/list':
          res.end(answer({ result: { tools: [recallTool] } }));
          return;
        default:
          res.end(answer({ error: { code: -32601, message: `unknown method ${call.method}` } }));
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
