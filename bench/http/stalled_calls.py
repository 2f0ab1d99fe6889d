#!/usr/bin/env python3
"""Many tool calls at once against a forge that holds every request: how many
threads the server runs and how much memory it holds while 5,000 calls wait.

    bench/http/stalled_calls.py --server NAME=BINARY [--server NAME=BINARY]
        [--calls 5000] [--hold 20] [--rounds 1]

The forge is a small server on 127.0.0.1 that reads each request and holds
its answer until every call has reached it (or --hold seconds have passed),
keeps holding for one more second, then answers all of them with the
repository fixture. The calls are `get_repo` over h2c: one h2load process a
session, one connection each with up to 125 streams at once. While the
calls wait, /proc/PID/status is read every 50 ms; the table shows the most
threads seen, the peak RSS (VmHWM) and how many requests the forge held at
once. Only loopback is used; every run is bounded by --hold and a margin.
"""

import argparse
import asyncio
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import fake_forge_home  # noqa: E402
from http_bench import free_port, more_files, start_quillmere  # noqa: E402
from session_load import (CALLS, MCP_HEADERS, close_session, open_session, output_of, status_kib,  # noqa: E402
                          stop_server)

STREAMS = 125  # under the server's 128 concurrent streams a connection
REPO_BODY = os.path.join(ROOT, "tests", "fakeforge", "fixtures", "repo.json")


class HoldingForge:
    """Answers every GET with the repository fixture, once released."""

    def __init__(self):
        with open(REPO_BODY, "rb") as f:
            body = f.read()
        self.answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                       + str(len(body)).encode() + b"\r\n\r\n" + body)
        self.port = free_port()
        self.held = 0
        self.most_held = 0
        self.loop = asyncio.new_event_loop()
        self.release = None
        started = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        started.wait()

    def _run(self, started):
        asyncio.set_event_loop(self.loop)
        self.release = asyncio.Event()
        server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", self.port, backlog=4096, limit=1 << 16))
        started.set()
        self.loop.run_forever()
        server.close()

    async def _serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
                if length:
                    await reader.readexactly(int(length[1]))
                self.held += 1
                self.most_held = max(self.most_held, self.held)
                await self.release.wait()
                self.held -= 1
                writer.write(self.answer)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    def hold(self):
        self.loop.call_soon_threadsafe(self.release.clear)
        self.most_held = 0

    def let_go(self):
        self.loop.call_soon_threadsafe(self.release.set)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=10)


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def run_cell(binary, forge, env, work, calls, hold):
    port = free_port()
    proc = start_quillmere(binary, port, env)
    h2loads = []
    try:
        idle_threads = threads_of(proc.pid)
        sessions = (calls + STREAMS - 1) // STREAMS
        sids = [open_session(port) for _ in range(sessions)]
        body = os.path.join(work, "get_repo.json")
        with open(body, "w") as f:
            json.dump(CALLS["get_repo"], f)
        forge.hold()
        left = calls
        for sid in sids:
            n = min(STREAMS, left)
            left -= n
            cmd = ["h2load", "-c", "1", "-t", "1", "-m", str(n), "-n", str(n), "-d", body,
                   "-H", f"Mcp-Session-Id: {sid}"]
            for k, v in MCP_HEADERS.items():
                cmd += ["-H", f"{k}: {v}"]
            cmd.append(f"http://127.0.0.1:{port}/mcp")
            h2loads.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                            preexec_fn=more_files))
        most_threads = idle_threads
        deadline = time.time() + hold
        full_since = None
        while time.time() < deadline:
            most_threads = max(most_threads, threads_of(proc.pid))
            if forge.held >= calls:
                full_since = full_since or time.time()
                if time.time() - full_since >= 1.0:
                    break
            time.sleep(0.05)
        held = forge.most_held
        peak = status_kib(proc.pid, "VmHWM") / 1024
        threads_waiting = threads_of(proc.pid)
        forge.let_go()
        answered = failures = 0
        for p in h2loads:
            out = output_of(p, 60)
            codes = re.search(r"status codes: (\d+) 2xx", out)
            done = re.search(r"(\d+) succeeded, (\d+) failed, (\d+) errored", out)
            if codes and done:
                answered += int(codes[1])
                failures += int(done[2]) + int(done[3])
            else:
                failures += 1
        h2loads = []
        for sid in sids:
            close_session(port, sid)
        return {"idle_threads": idle_threads, "most_threads": most_threads, "threads_waiting": threads_waiting,
                "peak_rss": peak, "held": held, "answered": answered, "failures": failures}
    finally:
        forge.let_go()
        for p in h2loads:
            p.kill()
            p.wait()
        stop_server(proc)


def measure(servers, calls=5000, hold=20, rounds=1):
    """{name: [result per round]}, the servers taken in turn each round."""
    more_files()
    forge = HoldingForge()
    work = tempfile.mkdtemp(prefix="qm-stalled-")
    env = dict(fake_forge_home.home_for(forge.port), QUILLMERE_LOG="off")
    results = {name: [] for name in servers}
    try:
        for r in range(rounds):
            names = list(servers)
            names = names[r % len(names):] + names[:r % len(names)]
            for name in names:
                results[name].append(run_cell(servers[name], forge, env, work, calls, hold))
                time.sleep(1)  # let the forge's connections close
    finally:
        forge.stop()
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", action="append", required=True, metavar="NAME=BINARY")
    ap.add_argument("--calls", type=int, default=5000)
    ap.add_argument("--hold", type=float, default=20, help="longest wait for every call to reach the forge (s)")
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    if not 1 <= args.calls <= 10000 or not 1 <= args.hold <= 60 or not 1 <= args.rounds <= 10:
        ap.error("keep the load bounded: at most 10,000 calls, 60 s of hold, 10 rounds")
    servers = dict(s.split("=", 1) for s in args.server)
    results = measure(servers, args.calls, args.hold, args.rounds)
    print(f"{args.calls} concurrent get_repo calls over h2c, the forge holding every answer; "
          f"{os.cpu_count()} cores\n")
    print("| server | threads idle | most threads | calls held at the forge | peak RSS MiB | answered | failures |")
    print("|---|---|---|---|---|---|---|")
    for name, rs in results.items():
        for x in rs:
            print(f"| {name} | {x['idle_threads']} | {x['most_threads']} | {x['held']} | {x['peak_rss']:.1f} | "
                  f"{x['answered']} | {x['failures']} |")


if __name__ == "__main__":
    main()
