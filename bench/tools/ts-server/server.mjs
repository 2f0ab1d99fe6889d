// The comparison server of the tool-call benchmark, over stdio.
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

import { makeServer } from "./comparison_server.mjs";

await makeServer().connect(new StdioServerTransport());
