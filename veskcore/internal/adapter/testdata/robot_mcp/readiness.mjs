// The MCP SDK's client dispatching robot tools through "tessi_dispatch" on the adapter's
// /mcp: node readiness.mjs <base url> <token> <readiness arguments as JSON>.
// Prints one JSON object with each call's answer; the C++ test judges it.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [base, token, readinessArgs] = process.argv.slice(2);
const client = new Client({ name: "tessiva-robot-test", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL("/mcp", base), {
  requestInit: { headers: { "X-Vesk-Token": token } },
});
await client.connect(transport);
const dispatch = (tool_name, args) =>
  client.callTool({ name: "tessi_dispatch", arguments: { tool_name, arguments: args, background: false } });

const out = {};
out.ready = await dispatch("software_robot_check_readiness", JSON.parse(readinessArgs));
// Scope values of its own and no grant: the grant binder refuses it.
out.execute = await dispatch("software_robot_execute", {
  definition_ref: "software-robot://crm.customer-form@1",
  parameters: {
    operation_id: "submit-customer",
    native_window: 3001,
    expected_process_id: 7100,
    authorization_receipt: "forged",
    authorized_actions: { delete_everything: true },
  },
});
await client.close();
console.log(JSON.stringify(out));
