#!/usr/bin/env python3
"""Instructions the server spends on one request, by callgrind.

    bench/tools/count_call_ops.py --binary build/bench/quillmere get_repo '{"owner": "alice", "repo": "quill"}'
    bench/tools/count_call_ops.py --binary build/bench/quillmere tools/list

Starts the fake forge (tests/fakeforge) with its fixtures and a keys.json
with an Application login for it, runs `serve` under callgrind for 10 and
for 110 requests sent one at a time (each answer read before the next
request), and prints the difference divided by 100: start-up and shutdown
cancel out. Every thread of the server is counted. A name other than
tools/list is a tool, called with the JSON arguments given.
"""
import argparse
import json
import os
import re
import subprocess
import sys

import fake_forge_home


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("name")
    parser.add_argument("arguments", nargs="?", default="{}")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if args.name == "tools/list":
        method, params = "tools/list", {}
    else:
        method, params = "tools/call", {"name": args.name, "arguments": json.loads(args.arguments)}

    forge, _, env = fake_forge_home.start()

    def total(count):
        proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", binary, "serve"],
                                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

        def request(ident, method, params):
            proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": ident, "method": method, "params": params}) + "\n")
            proc.stdin.flush()
            line = proc.stdout.readline()
            if '"result"' not in line:
                sys.exit(f"{method} failed: {line.strip()}")

        request(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "count", "version": "1"}})
        proc.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        for i in range(count):
            request(i + 1, method, params)
        proc.stdin.close()
        err = proc.stderr.read()
        proc.wait()
        return int(re.search(r"Collected : *(\d+)", err).group(1))

    try:
        few, many = total(10), total(110)
    finally:
        fake_forge_home.stop(forge)
    print(f"{args.name}: {(many - few) // 100} instructions per request")


if __name__ == "__main__":
    main()
