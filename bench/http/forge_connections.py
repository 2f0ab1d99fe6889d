#!/usr/bin/env python3
"""What quillmere asks of the forge's connections, per build:

  - connect() calls to the forge over 200 sequential get_repo calls in one
    session (strace on the running server, after 5 calls to warm up), the
    forge being nginx on loopback serving the fake forge's fixtures;
  - the server's threads and resident memory at a burst of concurrent
    get_repo calls against a forge that accepts connections into its backlog
    and never answers; the calls are then abandoned by closing their
    connections.

    bench/http/forge_connections.py main=/tmp/main/quillmere new=build/bench/quillmere \
        [--burst 1000,5000]

Only loopback is used.
"""

import argparse
import asyncio
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

import fake_forge_home  # noqa: E402
import session_load as sl  # noqa: E402
from http_bench import free_port, more_files, start_quillmere, stop_server  # noqa: E402

GET_REPO = json.dumps(sl.CALLS["get_repo"])


def calls(port, sid, n):
    """`n` get_repo calls one after another on one connection; how many succeeded."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    ok = 0
    for _ in range(n):
        c.request("POST", "/mcp", GET_REPO, dict(sl.MCP_HEADERS, **{"Mcp-Session-Id": sid}))
        r = c.getresponse()
        body = r.read()
        ok += r.status == 200 and b'"isError":true' not in body
    c.close()
    return ok


def connects(binary, n=200):
    forge = sl.StaticForge(2)
    env = dict(fake_forge_home.home_for(forge.port), QUILLMERE_LOG="warn")
    port = free_port()
    proc = start_quillmere(binary, port, env)
    trace = tempfile.NamedTemporaryFile(prefix="qm-connects-", suffix=".txt", delete=False).name
    try:
        sid = sl.open_session(port)
        calls(port, sid, 5)
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=connect", "-o", trace, "-p", str(proc.pid)])
        time.sleep(1.0)  # strace attaches to every thread
        ok = calls(port, sid, n)
        time.sleep(0.3)
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
        with open(trace) as f:
            count = sum(1 for line in f if "connect(" in line and f"htons({forge.port})" in line)
        return ok, count
    finally:
        stop_server(proc)
        forge.stop()
        os.unlink(trace)


async def open_calls(port, sid, n):
    body = GET_REPO.encode()
    head = "".join(f"{k}: {v}\r\n" for k, v in dict(sl.MCP_HEADERS, **{"Mcp-Session-Id": sid}).items())
    request = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{head}Content-Length: {len(body)}\r\n\r\n"
               ).encode() + body
    writers = []
    for _ in range(n):
        _, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(request)
        writers.append(w)
    return writers


def burst(binary, n):
    stalled = socket.socket()
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(4096)
    env = dict(fake_forge_home.home_for(stalled.getsockname()[1]), QUILLMERE_LOG="warn")
    port = free_port()
    proc = start_quillmere(binary, port, env)

    def status(key):
        with open(f"/proc/{proc.pid}/status") as f:
            return int(re.search(rf"{key}:\s+(\d+)", f.read())[1])

    try:
        sid = sl.open_session(port)
        idle = status("Threads")
        loop = asyncio.new_event_loop()
        writers = loop.run_until_complete(open_calls(port, sid, n))
        peak = idle
        for _ in range(40):
            loop.run_until_complete(asyncio.sleep(0.1))
            peak = max(peak, status("Threads"))
        rss = status("VmRSS") / 1024
        for w in writers:
            w.close()
        loop.run_until_complete(asyncio.sleep(0.5))
        loop.close()
        return idle, peak, rss
    finally:
        stop_server(proc)
        stalled.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("servers", nargs="+", metavar="NAME=BINARY")
    ap.add_argument("--burst", default="1000,5000", help="sizes of the bursts of calls")
    args = ap.parse_args()
    sizes = [int(s) for s in args.burst.split(",")]
    if any(not 1 <= s <= 10000 for s in sizes):
        ap.error("keep a burst between 1 and 10000 calls")
    more_files()
    for spec in args.servers:
        name, binary = spec.split("=", 1)
        ok, count = connects(binary)
        print(f"{name}: {ok}/200 get_repo calls, {count} connect() to the forge")
        for n in sizes:
            idle, peak, rss = burst(binary, n)
            print(f"{name}: {n} calls on a stalled forge: threads {idle} idle, {peak} at the peak; RSS {rss:.0f} MiB")


if __name__ == "__main__":
    main()
