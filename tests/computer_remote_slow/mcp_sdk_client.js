// Drives `dev computer mcp` with the MCP SDK's Client over its stdio
// transport and prints what it saw as one JSON object.
//   node mcp_sdk_client.js DEV WORKTREE DAEMON_SOCKET HOME
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const [dev, cwd, socket, home] = process.argv.slice(2);
const env = { HOME: home, PATH: process.env.PATH, QUILLMORET_SOCKET_PATH: socket, QUILLMORET_RUNNING_TESTS: '1' };
const slow = { timeout: 240000 };

const transport = () => new StdioClientTransport({ command: dev, args: ['computer', 'mcp'], env, cwd });

// An initialize request sent through the SDK's transport as it is, for
// versions its Client would never ask for.
async function initializeWith(version) {
  const t = transport();
  const answer = new Promise((resolve, reject) => {
    t.onmessage = resolve;
    t.onerror = reject;
  });
  await t.start();
  await t.send({
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
  });
  const message = await answer;
  await t.close();
  return message.result.protocolVersion;
}

const computer = (client, argv) => client.callTool({ name: 'computer', arguments: { argv } }, undefined, slow);

(async () => {
  const out = {};
  const client = new Client({ name: 'quillmoret-test', version: '1.0.0' });
  await client.connect(transport());
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.tools = (await client.listTools()).tools;
  out.unknown_tool = await client.callTool({ name: 'screen', arguments: { argv: ['list'] } });
  out.bad_argv = await computer(client, ['click', 1]);
  out.open = await computer(client, ['open']);
  const id = JSON.parse(out.open.content[0].text).computer_id;
  out.screenshot = await computer(client, ['screenshot', '--id', id]);
  out.stop = await computer(client, ['stop', '--id', id]);
  await client.close();
  out.versions = {};
  for (const v of ['2025-06-18', '2024-11-05', '2024-10-07', '1999-01-01']) out.versions[v] = await initializeWith(v);
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String((e && e.stack) || e) }));
  process.exit(1);
});
