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
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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

    forge = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/fakeforge/fakeforge.py"), "--port", "0",
                              "--fixtures", os.path.join(ROOT, "tests/fakeforge/fixtures"), "--watch-stdin"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = int(forge.stdout.readline())
    home = tempfile.mkdtemp(prefix="qm-count-")
    data = os.path.join(home, "data")
    os.makedirs(os.path.join(data, "tidewell"))
    with open(os.path.join(data, "tidewell", "keys.json"), "w") as f:
        json.dump({"hosts": {f"127.0.0.1:{port}": {"type": "Application", "name": "bench", "token": "t0ken"}}}, f)
    env = {"PATH": os.environ.get("PATH", ""), "HOME": home, "XDG_DATA_HOME": data,
           "XDG_CONFIG_HOME": os.path.join(home, "config"), "FORGEJO_HOST": f"http://127.0.0.1:{port}/",
           "QUILLMERE_LOG": "off", "NO_COLOR": "1"}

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
        forge.stdin.close()
        forge.wait()
    print(f"{args.name}: {(many - few) // 100} instructions per request")


if __name__ == "__main__":
    main()
