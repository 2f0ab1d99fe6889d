// Drives the built binary over streamable HTTP with the official MCP
// TypeScript SDK client: handshake with the bearer token, tool list, tool
// calls against the fake forge, session termination, then SIGINT.
// Usage: node http_interop.mjs /path/to/quillmere /path/to/fakeforge.py FIXTURES
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [binary, fakeForge, fixtures] = process.argv.slice(2);
assert.ok(binary && fakeForge && fixtures, "usage: node http_interop.mjs BINARY FAKEFORGE FIXTURES");

const token = "interop token";
const home = mkdtempSync(join(tmpdir(), "quillmere-http-interop-"));
const children = [];

function firstLine(stream, matches) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    lines.on("line", (line) => {
      if (matches(line)) resolve(line);
    });
    lines.on("close", () => reject(new Error("stream ended before the expected line")));
  });
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

try {
  const forge = spawn("python3", [fakeForge, "--port", "0", "--fixtures", fixtures, "--watch-stdin"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  children.push(forge);
  const forgePort = Number(await firstLine(forge.stdout, () => true));

  const port = await freePort();
  const server = spawn(binary, ["serve"], {
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      FORGEJO_HOST: `http://127.0.0.1:${forgePort}/`,
      MCP_TRANSPORT: "http",
      MCP_HTTP_TOKEN: token,
      MCP_HTTP_ADDR: `127.0.0.1:${port}`,
      NO_COLOR: "1",
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  children.push(server);
  let stderr = "";
  server.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => server.once("exit", (code, signal) => resolve({ code, signal })));
  await firstLine(server.stderr, (line) => line.includes("starting quillmere on http"));
  const endpoint = new URL(`http://127.0.0.1:${port}/mcp`);

  // Without the token the handshake is refused.
  const anonymous = new Client({ name: "quillmere-http-interop", version: "1.0.0" });
  await assert.rejects(anonymous.connect(new StreamableHTTPClientTransport(endpoint)), (e) => e.code === 401);

  const transport = new StreamableHTTPClientTransport(endpoint, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "quillmere-http-interop", version: "1.0.0" });
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "quillmere", version: "0.1.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const sessionId = transport.sessionId;
  assert.match(sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  const listed = await client.listTools();
  assert.deepEqual(
    listed.tools.map((t) => t.name),
    ["get_issue", "get_repo", "list_issues", "whoami"],
  );

  const me = await client.callTool({ name: "whoami", arguments: {} });
  assert.equal(me.isError, false);
  assert.equal(JSON.parse(me.content[0].text).login, "alice");
  const repo = await client.callTool({ name: "get_repo", arguments: { owner: "alice", repo: "quill" } });
  assert.equal(JSON.parse(repo.content[0].text).name, "quill");

  // Calls of one session run side by side.
  const both = await Promise.all([
    client.callTool({ name: "get_issue", arguments: { owner: "alice", repo: "quill", index: 1 } }),
    client.callTool({ name: "list_issues", arguments: { owner: "alice", repo: "quill" } }),
  ]);
  assert.equal(JSON.parse(both[0].content[0].text).number, 1);
  assert.ok(Array.isArray(JSON.parse(both[1].content[0].text)));

  await transport.terminateSession();
  const after = await fetch(endpoint, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${token}`,
      Accept: "application/json, text/event-stream",
      "Content-Type": "application/json",
      "Mcp-Session-Id": sessionId,
    },
    body: JSON.stringify({ jsonrpc: "2.0", id: 9, method: "tools/list" }),
  });
  assert.equal(after.status, 404);
  assert.equal(await after.text(), "Not Found: Session not found");
  await client.close();

  server.kill("SIGINT");
  const { code, signal } = await exited;
  assert.equal(signal, null, `ended by ${signal}; stderr:\n${stderr}`);
  assert.equal(code, 0, `exit status ${code}; stderr:\n${stderr}`);
  assert.match(stderr, /shutdown signal received, stopping http server/);
  assert.ok(!stderr.includes(token), "the token reached a log line");
  console.log("http interop: ok");
} finally {
  for (const child of children) if (child.exitCode === null) child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
}
