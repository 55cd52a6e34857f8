// The benchmark peer: the MCP SDK's own McpServer over its Streamable HTTP transport,
// stateless with JSON answers (a new server and transport per request, as the SDK's
// stateless form asks), serving one tool "desktop.echo".
//   node peer_server.mjs <port file>   writes the listening port to the file
import { createServer } from "node:http";
import { writeFileSync } from "node:fs";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

function newServer() {
  const server = new McpServer({ name: "peer", version: "1.0.0" });
  server.registerTool("desktop.echo", { description: "echo", inputSchema: { text: z.string() } }, async ({ text }) => ({
    content: [{ type: "text", text: JSON.stringify({ text }) }],
    structuredContent: { text },
  }));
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
http.listen(0, "127.0.0.1", () => writeFileSync(process.argv[2], String(http.address().port)));
