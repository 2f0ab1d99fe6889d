#!/usr/bin/env python3
"""Per-call overhead of a tool call over the bare forge request.

    bench/tools/tool_overhead.py --binary build/release/quillmere [--calls 500]

Starts the fake forge (tests/fakeforge) with its fixtures at 0 ms latency,
then for get_repo and list_issues measures (a) the same GET made directly
with a fresh connection, (b) the tool call through quillmere over stdio and
(c) the tool call through the comparison server on the official MCP
TypeScript SDK (bench/tools/ts-server, after `npm ci` there). Prints p50 and p99 of
each and of the overhead (per round: tool call less bare request) as a
Markdown table. The three are measured in turn within each round.
"""

import argparse
import http.client
import json
import os
import statistics
import subprocess
import time

import fake_forge_home

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = {
    "get_repo": ({"owner": "alice", "repo": "quill"}, "/api/v1/repos/alice/quill"),
    "list_issues": ({"owner": "alice", "repo": "quill", "state": "open"},
                    "/api/v1/repos/alice/quill/issues?state=open"),
}


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


class StdioServer:
    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.next_id = 1
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def request(self, method, params):
        rid = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("server closed its output")
            answer = json.loads(line)
            if answer.get("id") == rid:
                if "error" in answer or answer["result"].get("isError"):
                    raise RuntimeError(f"{method} failed: {answer}")
                return answer

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--warmup", type=int, default=50)
    args = parser.parse_args()

    forge, port, env = fake_forge_home.start()

    def bare(path):
        def go():
            conn = http.client.HTTPConnection("127.0.0.1", port)
            conn.request("GET", path, headers={"user-agent": "bench", "authorization": "token t0ken"})
            conn.getresponse().read()
            conn.close()
        return go

    servers = {"quillmere": [args.binary, "serve"]}
    ts = os.path.join(ROOT, "bench/tools/ts-server")
    if os.path.isdir(os.path.join(ts, "node_modules")):
        servers["TypeScript SDK"] = ["node", os.path.join(ts, "server.mjs")]

    started = {name: StdioServer(argv, env) for name, argv in servers.items()}
    rows = []
    for tool, (arguments, path) in TOOLS.items():
        # Interleaved, so that load on the machine reaches every path alike;
        # the overhead is taken per round, tool call less the bare request.
        steps = {"bare GET": bare(path)}
        for name, server in started.items():
            steps[name] = (lambda s: lambda: s.request("tools/call", {"name": tool, "arguments": arguments}))(server)
        samples = {name: [] for name in steps}
        for round_ in range(args.warmup + args.calls):
            for name, step in steps.items():
                start = time.perf_counter_ns()
                step()
                if round_ >= args.warmup:
                    samples[name].append((time.perf_counter_ns() - start) / 1e6)
        base = samples["bare GET"]
        for name, values in samples.items():
            overhead = None if name == "bare GET" else [v - b for v, b in zip(values, base)]
            rows.append((tool, name, values, overhead))
    for server in started.values():
        server.close()

    print("| tool | path | p50 ms | p99 ms | overhead p50 ms | overhead p99 ms |")
    print("|---|---|---|---|---|---|")
    for tool, name, values, overhead in rows:
        line = f"| {tool} | {name} | {percentile(values, 50):.3f} | {percentile(values, 99):.3f} |"
        if overhead is None:
            line += " | |"
        else:
            line += f" {percentile(overhead, 50):.3f} | {percentile(overhead, 99):.3f} |"
        print(line)
    fake_forge_home.stop(forge)


if __name__ == "__main__":
    main()
