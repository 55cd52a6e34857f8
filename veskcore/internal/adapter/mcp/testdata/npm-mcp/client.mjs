// The MCP SDK's client against the adapter's /mcp: node client.mjs <base url> <token>.
// Prints one JSON object with what each step saw; the C++ test judges it.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [base, token] = process.argv.slice(2);
const url = new URL("/mcp", base);
const headers = { "X-Vesk-Token": token, "Content-Type": "application/json", Accept: "application/json, text/event-stream" };
const out = {};

async function raw(body) {
  const rs = await fetch(url, { method: "POST", headers, body });
  const text = await rs.text();
  return { status: rs.status, body: text };
}

// Each version of the negotiation table, and one the server does not know.
out.versions = {};
for (const v of ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2099-01-01"]) {
  const rs = await raw(JSON.stringify({ jsonrpc: "2.0", id: v, method: "initialize", params: { protocolVersion: v, capabilities: {}, clientInfo: { name: "t", version: "1" } } }));
  out.versions[v] = JSON.parse(rs.body).result.protocolVersion;
}
out.batch = await raw(JSON.stringify([{ jsonrpc: "2.0", id: 1, method: "ping" }, { jsonrpc: "2.0", method: "notifications/initialized" }]));
out.notifications = await raw(JSON.stringify([{ jsonrpc: "2.0", method: "notifications/initialized" }]));
out.malformed = await raw("{\"jsonrpc\":");

const client = new Client({ name: "tessiva-test", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers: { "X-Vesk-Token": token } } });
await client.connect(transport);
out.server = client.getServerVersion();
out.tools = (await client.listTools()).tools.map((t) => t.name);

const call = (name, args) => client.callTool({ name, arguments: args });
out.immediate = await call("tessi_dispatch", { tool_name: "desktop.echo", arguments: { text: "now" }, background: false });

async function waitJob(jobId) {
  const until = Date.now() + 120000;
  for (;;) {
    const st = await call("tessi_task_status", { job_id: jobId });
    const s = st.structuredContent.status;
    if (s !== "queued" && s !== "running") return st;
    if (Date.now() > until) return st;
    await new Promise((r) => setTimeout(r, 50));
  }
}
const accepted = await call("tessi_dispatch", { tool_name: "desktop.echo", arguments: { text: "later" } });
out.background_accepted = accepted;
out.background_done = await waitJob(accepted.structuredContent.job_id);
const skill = await call("tessi_skill_desktop_echo", { text: "direct" });
out.skill_accepted = skill;
out.skill_done = await waitJob(skill.structuredContent.job_id);
out.unknown = await call("no_such_tool", {});
await client.close();
console.log(JSON.stringify(out));
