// The comparison server of the benchmarks: the same work as quillmere's
// get_repo and list_issues (read keys.json, one GET with a fresh connection,
// re-serialize as pretty JSON) on the official MCP TypeScript SDK.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { readFile } from "node:fs/promises";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import { z } from "zod";

const base = new URL(process.env.FORGEJO_HOST ?? "https://codeberg.org");
const dataHome = process.env.XDG_DATA_HOME || `${os.homedir()}/.local/share`;
const keysPath = `${dataHome}/tidewell/keys.json`;
const hostKey = (base.host + base.pathname).replace(/\/$/, "");
const userAgent = "tw-client/0.5.0 (https://codeberg.org/hollowkin/tidewell)";

async function token() {
  try {
    const keys = JSON.parse(await readFile(keysPath, "utf8"));
    return keys.hosts?.[hostKey]?.token;
  } catch (e) {
    if (e.code === "ENOENT") return undefined;
    throw e;
  }
}

function get(path, auth) {
  const url = new URL(path, base);
  const lib = url.protocol === "https:" ? https : http;
  const headers = { "user-agent": userAgent };
  if (auth) headers.authorization = `token ${auth}`;
  return new Promise((resolve, reject) => {
    const req = lib.request(url, { agent: false, headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString("utf8") }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end();
  });
}

async function forgeText(path) {
  const answer = await get(path, await token());
  if (answer.status !== 200) throw new Error(`unexpected status code ${answer.status}`);
  return { content: [{ type: "text", text: JSON.stringify(JSON.parse(answer.body), null, 2) }] };
}

const enc = encodeURIComponent;
export function makeServer() {
  const server = new McpServer({ name: "ts-comparison", version: "0.1.0" });
  server.registerTool(
    "get_repo",
    { description: "Fetch a repository's metadata by owner and name.", inputSchema: { owner: z.string(), repo: z.string() } },
    async ({ owner, repo }) => forgeText(`/api/v1/repos/${enc(owner)}/${enc(repo)}`),
  );
  server.registerTool(
    "list_issues",
    {
      description: "List issues in a repository.",
      inputSchema: { owner: z.string(), repo: z.string(), state: z.string().nullish() },
    },
    async ({ owner, repo, state }) => {
      const s = state === "closed" || state === "all" ? state : "open";
      return forgeText(`/api/v1/repos/${enc(owner)}/${enc(repo)}/issues?state=${s}`);
    },
  );
  return server;
}
