// A tool call through the official MCP TypeScript SDK client: the built
// binary over stdio against the fake forge, answering its fixtures as the
// exact texts the end-to-end tests expect.
// Usage: node forge_interop.mjs /path/to/quillmere SOURCE_DIR
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, source] = process.argv.slice(2);
assert.ok(binary && source, "usage: node forge_interop.mjs BINARY SOURCE_DIR");

const forge = spawn(
  "python3",
  [join(source, "tests/fakeforge/fakeforge.py"), "--port", "0", "--fixtures", join(source, "tests/fakeforge/fixtures"),
   "--watch-stdin"],
  { stdio: ["pipe", "pipe", "inherit"] },
);
const home = mkdtempSync(join(tmpdir(), "quillmere-forge-interop-"));
try {
  const { value: portLine } = await createInterface({ input: forge.stdout })[Symbol.asyncIterator]().next();
  const port = Number(portLine);
  assert.ok(port > 0, "the fake forge did not start");

  mkdirSync(join(home, "data", "tidewell"), { recursive: true });
  writeFileSync(
    join(home, "data", "tidewell", "keys.json"),
    JSON.stringify({ hosts: { [`127.0.0.1:${port}`]: { type: "Application", name: "me", token: "app-token" } } }),
  );
  const transport = new StdioClientTransport({
    command: binary,
    args: ["serve"],
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      FORGEJO_HOST: `http://127.0.0.1:${port}/`,
      NO_COLOR: "1",
    },
    stderr: "pipe",
  });
  const client = new Client({ name: "quillmere-forge-interop", version: "1.0.0" });
  await client.connect(transport);

  const expected = (name) => readFileSync(join(source, "tests/tools/expected", name), "utf8");
  const calls = [
    [{ name: "get_repo", arguments: { owner: "alice", repo: "quill" } }, "get_repo.txt"],
    [{ name: "list_issues", arguments: { owner: "alice", repo: "quill", state: "open" } }, "list_issues.txt"],
  ];
  for (const [call, file] of calls) {
    const result = await client.callTool(call);
    assert.deepEqual(result, { content: [{ type: "text", text: expected(file) }], isError: false }, call.name);
  }
  await client.close();
  console.log("forge interop: ok");
} finally {
  forge.kill();
  rmSync(home, { recursive: true, force: true });
}
