// Drives the built binary over stdio with the official MCP TypeScript SDK
// client: handshake, tool list with schemas, a call with bad arguments, close.
// Usage: node stdio_interop.mjs /path/to/quillmere
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const binary = process.argv[2];
assert.ok(binary, "usage: node stdio_interop.mjs BINARY");

const home = mkdtempSync(join(tmpdir(), "quillmere-interop-"));
const owner = { description: "Repository owner (user or organization).", type: "string" };
const repo = { description: "Repository name.", type: "string" };
const dialect = "https://json-schema.org/draft/2020-12/schema";
const expectedTools = [
  {
    name: "get_issue",
    description: "Fetch a single issue by its number within a repository.",
    inputSchema: {
      $schema: dialect,
      properties: {
        index: { description: "Issue number within the repository.", format: "int64", type: "integer" },
        owner,
        repo,
      },
      required: ["owner", "repo", "index"],
      title: "IssueParams",
      type: "object",
    },
  },
  {
    name: "get_repo",
    description: "Fetch a repository's metadata by owner and name.",
    inputSchema: {
      $schema: dialect,
      properties: { owner, repo },
      required: ["owner", "repo"],
      title: "RepoParams",
      type: "object",
    },
  },
  {
    name: "list_issues",
    description: "List issues in a repository. `state` is open|closed|all (default open).",
    inputSchema: {
      $schema: dialect,
      properties: {
        owner,
        repo,
        state: {
          default: null,
          description: "Issue state filter: `open`, `closed`, or `all`. Defaults to `open`.",
          type: ["string", "null"],
        },
      },
      required: ["owner", "repo"],
      title: "ListIssuesParams",
      type: "object",
    },
  },
  {
    name: "whoami",
    description: "Return the authenticated user for the configured Forgejo host.",
    inputSchema: { properties: {}, type: "object" },
  },
];

try {
  const transport = new StdioClientTransport({
    command: binary,
    args: ["serve"],
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      // No request may leave the machine: nothing listens on this port.
      FORGEJO_HOST: "http://127.0.0.1:9/",
    },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (chunk) => (stderr += chunk));

  const client = new Client({ name: "quillmere-interop", version: "1.0.0" });
  await client.connect(transport);
  const child = transport._process;
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  assert.deepEqual(client.getServerVersion(), { name: "quillmere", version: "0.1.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.equal(client.getInstructions().length, 151);

  const listed = await client.listTools();
  assert.deepEqual(listed, { tools: expectedTools });

  // The client's own argument checks would hide the server's answer, so the
  // request goes out as the client builds it, with no arguments at all.
  await assert.rejects(
    client.callTool({ name: "get_repo", arguments: {} }),
    (e) =>
      e instanceof McpError &&
      e.code === -32602 &&
      e.message.includes("failed to deserialize parameters: missing field `owner`"),
  );
  await assert.rejects(
    client.callTool({ name: "get_issue", arguments: { owner: "o", repo: "r", index: "3" } }),
    (e) => e instanceof McpError && e.code === -32602 && e.message.includes('invalid type: string "3", expected i64'),
  );
  await assert.rejects(
    client.callTool({ name: "WHOAMI", arguments: {} }),
    (e) => e instanceof McpError && e.code === -32602 && e.message.includes("tool not found"),
  );
  assert.deepEqual(await client.ping(), {});

  await client.close();
  const { code, signal } = await exited;
  assert.equal(signal, null, `ended by ${signal}; stderr:\n${stderr}`);
  assert.equal(code, 0, `exit status ${code}; stderr:\n${stderr}`);
  assert.match(stderr, /starting quillmere on stdio/);
  console.log("stdio interop: ok");
} finally {
  rmSync(home, { recursive: true, force: true });
}
