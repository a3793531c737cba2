// Connects the official MCP client (Streamable HTTP transport) to the
// gateway at http://127.0.0.1:<port>/mcp, lists the tools, calls each of
// the three once and prints one JSON object with what came back.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const port = process.argv[2];
if (!port) {
  console.error("usage: node client.mjs PORT");
  process.exit(2);
}

const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));
const client = new Client({ name: "quillfen-sdk-check", version: "1.0.0" });
const report = {};
try {
  await client.connect(transport);
  report.serverVersion = client.getServerVersion();
  report.sessionId = transport.sessionId ?? null;
  report.protocolVersion = transport.protocolVersion ?? null;
  report.tools = (await client.listTools()).tools;
  report.calls = [];
  const calls = [
    ["log_note", { agent_name: "sdk-agent", note: "looked at the failing test" }],
    ["log_shell_execute", { agent_name: "sdk-agent", command: "ls -la", output: "total 0", cwd: "/w" }],
    ["log_read_file", { agent_name: "sdk-agent", path: "README.md", reason: "docs", project_root: "/w" }],
  ];
  for (const [name, args] of calls) {
    report.calls.push(await client.callTool({ name, arguments: args }));
  }
  try {
    await client.callTool({ name: "log_note", arguments: { agent_name: "sdk-agent" } });
    report.missingNote = null;
  } catch (error) {
    report.missingNote = { code: error.code, message: error.message };
  }
  await transport.terminateSession();
  await client.close();
} catch (error) {
  report.error = String(error && error.stack ? error.stack : error);
}
process.stdout.write(JSON.stringify(report) + "\n");
process.exit(report.error ? 1 : 0);
