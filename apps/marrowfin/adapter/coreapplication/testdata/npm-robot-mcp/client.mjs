// The MCP SDK's client against the robot application's MCP route: node client.mjs <base url> <token>.
// Prints one JSON object with what each step saw; the C++ test judges it.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [base, token] = process.argv.slice(2);
const url = new URL("/orvanta/v1/software-robot/mcp", base);
const out = { gets: 0 };

// Counts the client's own GETs (the event stream it asks for after initialising).
const countingFetch = (input, init) => {
  if ((init?.method ?? "GET").toUpperCase() === "GET") out.gets++;
  return fetch(input, init);
};
const client = new Client({ name: "tessiva-robot-test", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { "X-Vesk-Token": token } },
  fetch: countingFetch,
});
await client.connect(transport);
out.protocol = transport.protocolVersion ?? null;
out.server = client.getServerVersion();
out.tools = (await client.listTools()).tools.map((t) => t.name);

const call = (name, args) => client.callTool({ name, arguments: args });
out.held = await call("erp.order_create", { name: "甲" });
out.held_confirmed = await call("erp.order_create", { name: "乙", __confirmed_write: true });
out.unverified = await call("erp.draft_create", {});
out.refused = await call("erp.denied_create", {});
out.unknown = await call("no.such_tool", {});

// The desktop redeems the first card through the run/grant route, twice.
const grant = new URL("/orvanta/v1/software-robot/run/grant", base);
const redeem = async (id) => {
  const rs = await fetch(grant, {
    method: "POST",
    headers: { "X-Vesk-Token": token, "Content-Type": "application/json" },
    body: JSON.stringify({ action: "mcp_tools_call", robot_id: "erp.order_create", parameters: { confirmation_id: id } }),
  });
  return { status: rs.status, body: await rs.json() };
};
const id = out.held.structuredContent.pending_tool_call.confirmation_id;
out.redeemed = await redeem(id);
out.redeemed_again = await redeem(id);
await client.close();
console.log(JSON.stringify(out));
