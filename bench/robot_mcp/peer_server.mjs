// The benchmark peer: the MCP SDK's own McpServer over its Streamable HTTP transport,
// stateless with JSON answers, serving the tool definitions of a file (name, title,
// description and annotations of each).
//   node peer_server.mjs <tools file> <port file>   writes the listening port to the file
import { createServer } from "node:http";
import { readFileSync, writeFileSync } from "node:fs";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

const tools = JSON.parse(readFileSync(process.argv[2], "utf8"));

function newServer() {
  const server = new McpServer({ name: "peer", version: "1.0.0" });
  for (const t of tools) {
    server.registerTool(t.name, { title: t.title, description: t.description, annotations: t.annotations }, async () => ({
      content: [{ type: "text", text: "{}" }],
    }));
  }
  return server;
}

const http = createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const server = newServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
http.keepAliveTimeout = 60000;
http.listen(0, "127.0.0.1", () => writeFileSync(process.argv[3], String(http.address().port)));
