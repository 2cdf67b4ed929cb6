// Drives `dev device mcp` with the MCP SDK's Client over its stdio transport,
// then with raw lines the SDK would never send, and prints what it saw as
// one JSON object.
//   node device_mcp_client.js DEV DAEMON_SOCKET HOME
const { spawn } = require('child_process');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const [dev, socket, home] = process.argv.slice(2);
const env = {
  HOME: home,
  PATH: process.env.PATH,
  QUILLMORET_SOCKET_PATH: socket,
  QUILLMORET_RUNNING_TESTS: '1',
  QUILLMORET_TERMINAL_ID: 'term-1',
  QUILLMORET_DEVICE_DEV_COMMAND: dev,
};

const call = (client, name, args) => client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });

// Writes `lines` to a fresh server, ends its input and gives every line it
// answered, parsed.
function rawExchange(lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(dev, ['device', 'mcp'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (piece) => { out += piece; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, answers: out.split('\n').filter(Boolean).map((l) => JSON.parse(l)) }));
    child.stdin.end(lines.join('\n') + '\n');
  });
}

(async () => {
  const out = {};
  const client = new Client({ name: 'quillmoret-test', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: dev, args: ['device', 'mcp'], env }));
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.tools = (await client.listTools()).tools;
  out.list = await call(client, 'device_list', {});
  out.open = await call(client, 'device_open', { platform: 'ios', id: 'SIM-1' });
  out.open_long = await call(client, 'device_open', { platform: 'ios', id: 'x'.repeat(257) });
  out.screenshot = await call(client, 'device_screenshot', {});
  out.screenshot_failed = await call(client, 'device_screenshot', {});
  out.close = await call(client, 'device_close', {});
  out.unknown_tool = await call(client, 'device_tap', {});
  out.ping = await client.ping();
  await client.close();

  const request = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, ...(params && { params }) });
  out.raw = await rawExchange([
    request(1, 'initialize', { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'raw', version: '1' } }),
    request(2, 'resources/list'),
    JSON.stringify({ jsonrpc: '2.0', method: 'resources/list' }),
    JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
    // Over the line limit: skipped, though it is a request.
    request(3, 'ping', { pad: 'x'.repeat(1000000) }),
    'this is not json',
    '',
    request(4, 'tools/call', { name: 'device_list', arguments: [1] }),
    // A tool that runs dev, then one answered at once: answers keep this order.
    request(5, 'tools/call', { name: 'device_list' }),
    request(6, 'ping'),
  ]);
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String((e && e.stack) || e) }));
  process.exit(1);
});
