// The comparison server of the HTTP benchmark: the same tools on the SDK's
// streamable-HTTP transport, one session per initialize, behind a bearer
// token, as the SDK's own examples serve it.
//   PORT=... MCP_HTTP_TOKEN=... node http_server.mjs
import { randomUUID } from "node:crypto";
import http from "node:http";

import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";

import { makeServer } from "./comparison_server.mjs";

const expected = `Bearer ${process.env.MCP_HTTP_TOKEN}`;
const sessions = new Map();

const listener = http.createServer(async (req, res) => {
  if (req.headers.authorization !== expected) return res.writeHead(401).end();
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : undefined;
  let transport = sessions.get(req.headers["mcp-session-id"]);
  if (!transport) {
    if (req.method !== "POST" || !isInitializeRequest(body)) return res.writeHead(404).end();
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    transport.onclose = () => sessions.delete(transport.sessionId);
    await makeServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
});
listener.listen(Number(process.env.PORT), "127.0.0.1", () => console.log("listening"));
