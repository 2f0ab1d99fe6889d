#!/usr/bin/env python3
"""HTTP/2 clients that stop reading: what the server holds while their
answers cannot leave, and whether a SIGTERM then ends it.

    bench/http/stalled_readers.py --server NAME=BINARY [--server NAME=BINARY]
        [--connections 4] [--streams 50] [--issues 1000] [--term-after 10] [--wait 90]

Each connection is h2c with every stream's window at 0 (SETTINGS
INITIAL_WINDOW_SIZE 0) and never opens it; it sends `--streams` calls of
`list_issues` against the fake forge, whose issue list holds `--issues`
copies of the fixture issue. `--term-after` seconds after the calls were
sent the server gets SIGTERM; the table shows its RSS just before, how long
it took to exit (or "no exit" when it was still running `--wait` seconds
later and was killed), and how many streams the clients saw reset.
"""

import argparse
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import fake_forge_home  # noqa: E402
from http_bench import free_port, start_quillmere  # noqa: E402
from session_load import MCP_HEADERS, open_session, status_kib  # noqa: E402

RST_STREAM, GOAWAY = 0x3, 0x7


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    """A literal field without indexing, no Huffman coding (short strings only)."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\0" + bytes([len(name)]) + name + bytes([len(value)]) + value


class StalledClient:
    """One h2c connection whose windows stay closed; counts the resets it sees."""

    def __init__(self, port, sid, streams):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.resets = 0
        self.goaway = False
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, struct.pack(">HI", 0x4, 0))
        headers = dict(MCP_HEADERS, **{"Mcp-Session-Id": sid})
        for n in range(streams):
            body = json.dumps({"jsonrpc": "2.0", "id": n + 1, "method": "tools/call",
                               "params": {"name": "list_issues", "arguments": {"owner": "alice", "repo": "quill"}}})
            block = b"".join(hpack_literal(k, v) for k, v in [(":method", "POST"), (":scheme", "http"),
                                                              (":path", "/mcp"), (":authority", "127.0.0.1")])
            block += b"".join(hpack_literal(k.lower(), v) for k, v in headers.items())
            block += hpack_literal("content-length", str(len(body)))
            stream = 2 * n + 1
            out += frame(0x1, 0x4, stream, block) + frame(0x0, 0x1, stream, body.encode())
        self.sock.sendall(out)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                kind = buf[3]
                if kind == RST_STREAM:
                    self.resets += 1
                elif kind == GOAWAY:
                    self.goaway = True
                buf = buf[9 + length:]

    def close(self):
        self.sock.close()


def big_issue_list(forge_port, count):
    with open(os.path.join(ROOT, "tests/fakeforge/fixtures/routes.json"), encoding="utf-8") as f:
        routes = json.load(f)["routes"]
    with open(os.path.join(ROOT, "tests/fakeforge/fixtures/issues.json"), encoding="utf-8") as f:
        issue = json.load(f)[0]
    issues = [dict(issue, number=n + 1, id=n + 1) for n in range(count)]
    for r in routes:
        if r["path"] == "/api/v1/repos/alice/quill/issues":
            r.pop("body_file", None)
            r["body_json"] = issues
    req = urllib.request.Request(f"http://127.0.0.1:{forge_port}/_fake/routes", method="PUT",
                                 data=json.dumps({"routes": routes}).encode())
    urllib.request.urlopen(req).read()


def run(binary, args):
    forge, forge_port, env = fake_forge_home.start()
    try:
        big_issue_list(forge_port, args.issues)
        port = free_port()
        server = start_quillmere(binary, port, env)
        sid = open_session(port)
        clients = [StalledClient(port, sid, args.streams) for _ in range(args.connections)]
        time.sleep(args.term_after)
        rss_mb = status_kib(server.pid, "VmRSS") / 1024
        server.send_signal(signal.SIGTERM)
        start = time.time()
        try:
            server.wait(timeout=args.wait)
            exit_s = f"{time.time() - start:.1f} s"
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
            exit_s = f"no exit in {args.wait} s"
        time.sleep(0.2)
        resets = sum(c.resets for c in clients)
        for c in clients:
            c.close()
        return rss_mb, exit_s, resets
    finally:
        fake_forge_home.stop(forge)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server", action="append", required=True, help="NAME=BINARY")
    p.add_argument("--connections", type=int, default=4)
    p.add_argument("--streams", type=int, default=50)
    p.add_argument("--issues", type=int, default=1000)
    p.add_argument("--term-after", type=float, default=10)
    p.add_argument("--wait", type=float, default=90)
    args = p.parse_args()
    print(f"{args.connections} connections x {args.streams} streams of list_issues ({args.issues} issues), "
          f"windows closed; SIGTERM after {args.term_after:g} s")
    print(f"{'server':<12} {'RSS held (MB)':>14} {'SIGTERM to exit':>18} {'streams reset':>14}")
    for spec in args.server:
        name, binary = spec.split("=", 1)
        rss, exit_s, resets = run(binary, args)
        print(f"{name:<12} {rss:>14.0f} {exit_s:>18} {resets:>14}")


if __name__ == "__main__":
    main()
