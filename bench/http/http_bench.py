#!/usr/bin/env python3
"""Load on the streamable-HTTP endpoint: quillmere against a server on the
official MCP TypeScript SDK doing the same work, then 1,000 concurrent
connections on quillmere with h2load.

    bench/http/http_bench.py --binary build/bench/src/quillmere \
        --load build/bench/bench/http/http_load [--seconds 5]

Needs `npm ci --prefix bench/tools/ts-server` and h2load (nghttp2-client).
Both servers call the fake forge (tests/fakeforge, 0 ms latency) for get_repo.
"""

import argparse
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import http.client

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOKEN = "bench-token"
INIT = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "bench", "version": "1"}}})


def more_files():
    """1,000 connections need more descriptors than the usual soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(stream, text):
    for line in stream:
        if text in line:
            return
    raise RuntimeError(f"server ended before printing {text!r}")


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def start_quillmere(binary, port, env):
    env = dict(env, MCP_TRANSPORT="http", MCP_HTTP_TOKEN=TOKEN, MCP_HTTP_ADDR=f"127.0.0.1:{port}",
               QUILLMERE_LOG="warn")
    p = subprocess.Popen([binary, "serve"], env=env, stderr=subprocess.DEVNULL, preexec_fn=more_files)
    # With warnings only there is no start line: wait for the port instead.
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return p
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("quillmere did not start listening")


def stop_server(proc):
    """SIGINT, then a kill when the server is not gone within 30 s."""
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_sdk(port, env):
    env = dict(env, PORT=str(port), MCP_HTTP_TOKEN=TOKEN)
    p = subprocess.Popen(["node", os.path.join(ROOT, "bench/tools/ts-server/http_server.mjs")], env=env,
                         stdout=subprocess.PIPE, text=True, preexec_fn=more_files)
    wait_for(p.stdout, "listening")
    return p


def session_id(port):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/mcp", INIT, {"Authorization": f"Bearer {TOKEN}", "Host": "localhost",
                                     "Accept": "application/json, text/event-stream",
                                     "Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    return r.getheader("mcp-session-id")


def many_connections(port, h1):
    """1,000 concurrent connections, each sending notifications to one session."""
    sid = session_id(port)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write('{"jsonrpc":"2.0","method":"notifications/initialized"}')
        body = f.name
    cmd = ["h2load", "-n", "20000", "-c", "1000", "-m", "1", "-d", body,
           "-H", f"Authorization: Bearer {TOKEN}", "-H", "Accept: application/json, text/event-stream",
           "-H", "Content-Type: application/json", "-H", f"Mcp-Session-Id: {sid}"]
    if h1:
        cmd.append("--h1")
    cmd.append(f"http://localhost:{port}/mcp")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=300, preexec_fn=more_files).stdout
    os.unlink(body)
    m = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored", out)
    rate = re.search(r"finished in [^,]+, ([\d.]+) req/s", out)
    codes = re.search(r"status codes: (.*)", out)
    return {"total": int(m[1]), "succeeded": int(m[3]), "failed": int(m[4]), "errored": int(m[5]),
            "per_second": float(rate[1]) if rate else 0, "codes": codes[1] if codes else ""}


def run_load(load, port, sessions, seconds, call):
    r = subprocess.run([load, str(port), TOKEN, str(sessions), str(seconds), call], capture_output=True, text=True,
                       timeout=seconds + 60)
    return json.loads(r.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--load", required=True)
    ap.add_argument("--seconds", type=float, default=5)
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="quillmere-http-bench-")
    forge = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/fakeforge/fakeforge.py"), "--port", "0",
                              "--fixtures", os.path.join(ROOT, "tests/fakeforge/fixtures"), "--watch-stdin"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    forge_port = int(forge.stdout.readline())
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
               FORGEJO_HOST=f"http://127.0.0.1:{forge_port}/", NO_COLOR="1")

    rows = []
    extra = {}
    try:
        for name, start in (("quillmere", lambda p: start_quillmere(args.binary, p, env)),
                            ("TypeScript SDK", lambda p: start_sdk(p, env))):
            port = free_port()
            server = start(port)
            try:
                for call in ("list", "get_repo"):
                    for n in (1, 8, 32):
                        r = run_load(args.load, port, n, args.seconds, call)
                        rows.append((name, "tools/list" if call == "list" else "tools/call get_repo", n, r))
                extra[f"rss {name}"] = peak_rss_mb(server.pid)
                if name == "quillmere":
                    extra["h2"] = many_connections(port, h1=False)
                    extra["h1"] = many_connections(port, h1=True)
                    extra["rss connections"] = peak_rss_mb(server.pid)
            finally:
                server.send_signal(signal.SIGINT)
                server.wait(timeout=30)
    finally:
        forge.stdin.close()
        forge.wait(timeout=10)

    print("| server | call | sessions | calls/s | p50 ms | p99 ms | failures |")
    print("|---|---|---|---|---|---|---|")
    for name, call, n, r in rows:
        print(f"| {name} | {call} | {n} | {r['per_second']:.0f} | {r['p50_ms']:.3f} | {r['p99_ms']:.3f} | "
              f"{r['failures']} |")
    for key in ("rss quillmere", "rss TypeScript SDK"):
        print(f"\npeak RSS {key[4:]} after the session loads: {extra[key]:.1f} MB")
    print(f"\npeak RSS quillmere after the 1,000 connections too: {extra['rss connections']:.1f} MB")
    for proto in ("h2", "h1"):
        m = extra[proto]
        print(f"\n1,000 connections ({proto}): {m['total']} requests, {m['succeeded']} succeeded, {m['failed']} failed, "
              f"{m['errored']} errored, {m['per_second']:.0f} req/s, status codes: {m['codes']}")


if __name__ == "__main__":
    main()
