#!/usr/bin/env python3
"""Sessions under load, side by side: 32 MCP sessions over HTTP/1.1, each
driven by its own h2load process with one request at a time, against one or
more quillmere builds and the server on the official TypeScript SDK
(bench/tools/ts-server/http_server.mjs), with a static forge (nginx on
loopback serving the fake forge's fixtures) and two floors: the same GET
straight to nginx on a new connection per request, and on kept connections.

    bench/http/session_load.py --server quillmere=build/bench/quillmere \
        [--server before=/tmp/old/quillmere] [--rounds 5] [--seconds 3]

Every cell (a server and a call, or a floor) runs once per round, the order
rotated from round to round so that A and B interleave; each server cell
starts its server anew, so the peak RSS read after a cell is that cell's.
Prints medians over the rounds (the range in brackets), ratios taken per
round, the CPU of the server, the forge and the drivers per call, and the
load average before and after. Only loopback is used; every h2load run ends
by its duration and is killed past a margin.
"""

import argparse
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import fake_forge_home  # noqa: E402
from http_bench import TOKEN, free_port, more_files, start_quillmere, start_sdk, stop_server  # noqa: E402

FIXTURES = os.path.join(ROOT, "tests", "fakeforge", "fixtures")
REPO_PATH = "/api/v1/repos/alice/quill"
PROTOCOL = "2025-06-18"
CALLS = {
    "tools/list": {"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
    "get_repo": {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                 "params": {"name": "get_repo", "arguments": {"owner": "alice", "repo": "quill"}}},
}
MCP_HEADERS = {"Authorization": f"Bearer {TOKEN}", "Accept": "application/json, text/event-stream",
               "Content-Type": "application/json", "MCP-Protocol-Version": PROTOCOL}


def ensure_tools():
    """nginx and h2load from Debian when missing; the SDK server's modules."""
    missing = [p for p, tool in (("nginx", "nginx"), ("nghttp2-client", "h2load")) if not shutil.which(tool)
               and not os.path.exists(f"/usr/sbin/{tool}")]
    if missing:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(sudo + ["apt-get", "update", "-q"], check=True, env=env)
        subprocess.run(sudo + ["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing, check=True,
                       env=env)
    ts = os.path.join(ROOT, "bench", "tools", "ts-server")
    if not os.path.isdir(os.path.join(ts, "node_modules")):
        subprocess.run(["npm", "ci", "--prefix", ts], check=True)


def nginx_binary():
    return shutil.which("nginx") or "/usr/sbin/nginx"


class StaticForge:
    """nginx on 127.0.0.1 answering the fake forge's routes with their fixture bytes."""

    def __init__(self, workers):
        self.dir = tempfile.mkdtemp(prefix="qm-static-forge-")
        os.chmod(self.dir, 0o755)  # nginx's workers may run as another user
        with open(os.path.join(FIXTURES, "routes.json"), encoding="utf-8") as f:
            routes = json.load(f)["routes"]
        locations = []
        for n, route in enumerate(routes):
            if "?" in route["path"] or route.get("method", "GET") != "GET":
                continue
            name = f"{n}.json"
            with open(os.path.join(FIXTURES, route["body_file"]), "rb") as src, \
                    open(os.path.join(self.dir, name), "wb") as dst:
                dst.write(src.read())
            os.chmod(os.path.join(self.dir, name), 0o644)
            extra = "".join(f" add_header {k} {v};" for k, v in route.get("headers", [])
                            if k.lower() != "content-type")
            locations.append(f"location = {route['path']} {{ try_files /{name} =404;{extra} }}")
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes {workers};
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  types {{ }}
  default_type application/json;
  keepalive_requests 1000000;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  server {{
    listen 127.0.0.1:{self.port};
    root {self.dir};
    {chr(10).join('    ' + loc for loc in locations).strip()}
  }}
}}
""")
        self.proc = subprocess.Popen([nginx_binary(), "-p", self.dir, "-c", conf, "-e", f"{self.dir}/error.log"],
                                     stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)

    def pids(self):
        """The master and its workers."""
        found = [self.proc.pid]
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == self.proc.pid:
                            found.append(int(entry))
                except OSError:
                    pass
        return found

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_listening(port, proc):
    deadline = time.time() + 10
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process {proc.args[0]} ended at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def cpu_seconds(pids):
    """User and system time of these processes, every thread counted."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / tick


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def open_session(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": PROTOCOL, "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}
    c.request("POST", "/mcp", json.dumps(init), MCP_HEADERS)
    r = c.getresponse()
    r.read()
    sid = r.getheader("mcp-session-id")
    if r.status != 200 or not sid:
        raise RuntimeError(f"initialize answered {r.status}")
    c.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}),
              dict(MCP_HEADERS, **{"Mcp-Session-Id": sid}))
    c.getresponse().read()
    c.close()
    return sid


def close_session(port, sid):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("DELETE", "/mcp", headers=dict(MCP_HEADERS, **{"Mcp-Session-Id": sid}))
    c.getresponse().read()
    c.close()


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))] if ordered else 0.0


def output_of(proc, timeout):
    """What a driver printed, killed once `timeout` seconds have passed."""
    try:
        out, _ = proc.communicate(timeout=max(1, timeout))
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    return out


def drive(url, sessions, seconds, work, body=None, headers=(), session_ids=None, count=None):
    """`sessions` h2load processes in parallel, one connection and one request
    at a time each, for `seconds` (or `count` requests each: h2load's
    duration does not end a run whose connections the server closes).
    Returns calls, calls/s, latencies (ms), failures and the drivers' CPU
    seconds."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    procs = []
    for n in range(sessions):
        log = os.path.join(work, f"h2load-{n}.log")
        cmd = ["h2load", "--h1", "-c", "1", "-t", "1", "-m", "1", "--log-file", log]
        cmd += ["-n", str(count)] if count else ["-D", str(int(seconds))]
        for h in headers:
            cmd += ["-H", h]
        if session_ids:
            cmd += ["-H", f"Mcp-Session-Id: {session_ids[n]}"]
        if body:
            cmd += ["-d", body]
        cmd.append(url)
        procs.append((subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True), log))
    calls = failures = 0
    per_second = 0.0
    latencies = []
    deadline = time.time() + seconds + 30
    for proc, log in procs:
        out = output_of(proc, deadline - time.time())
        m = re.search(r"(\d+) errored, (\d+) timeout", out)
        codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
        if m and codes:
            ok = int(codes[1])
            calls += ok
            failures += int(m[1]) + int(m[2]) + int(codes[2]) + int(codes[3]) + int(codes[4])
            elapsed = re.search(r"finished in ([\d.]+)(m?s)", out)
            if elapsed:
                per_second += ok / (float(elapsed[1]) / (1000 if elapsed[2] == "ms" else 1))
        else:
            failures += 1
            print(f"h2load: {out.strip()[-300:]}", file=sys.stderr)
        if os.path.exists(log):
            with open(log) as f:
                latencies += [int(line.split()[2]) / 1000 for line in f if line.strip()]
            os.unlink(log)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    driver_cpu = after.ru_utime + after.ru_stime - children.ru_utime - children.ru_stime
    return {"calls": calls, "per_second": per_second, "p50": percentile(latencies, 50),
            "p99": percentile(latencies, 99), "failures": failures, "driver_cpu": driver_cpu}


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="qm-session-load-")
        self.bodies = {}
        for call, message in CALLS.items():
            self.bodies[call] = os.path.join(self.work, call.replace("/", "_") + ".json")
            with open(self.bodies[call], "w") as f:
                json.dump(message, f)
        self.forge = StaticForge(args.forge_workers)
        self.fresh_rate = 300.0
        self.env = dict(fake_forge_home.home_for(self.forge.port), QUILLMERE_LOG="warn")

    def floor(self, fresh):
        # A new connection per request: a count sized from the last run's rate.
        headers = ["Connection: close"] if fresh else []
        count = max(200, int(self.fresh_rate * self.args.seconds)) if fresh else None
        forge_before = cpu_seconds(self.forge.pids())
        r = drive(f"http://127.0.0.1:{self.forge.port}{REPO_PATH}", self.args.sessions, self.args.seconds,
                  self.work, headers=headers, count=count)
        r["forge_cpu"] = cpu_seconds(self.forge.pids()) - forge_before
        if fresh and r["per_second"]:
            self.fresh_rate = r["per_second"] / self.args.sessions
        return r

    def server(self, name, call):
        port = free_port()
        binary = self.args.servers.get(name)
        proc = start_quillmere(binary, port, self.env) if binary else start_sdk(port, self.env)
        try:
            idle = status_kib(proc.pid, "VmRSS")
            sids = [open_session(port) for _ in range(self.args.sessions)]
            before = cpu_seconds([proc.pid])
            forge_before = cpu_seconds(self.forge.pids())
            r = drive(f"http://127.0.0.1:{port}/mcp", self.args.sessions, self.args.seconds, self.work,
                      body=self.bodies[call], headers=[f"{k}: {v}" for k, v in MCP_HEADERS.items()],
                      session_ids=sids)
            r["server_cpu"] = cpu_seconds([proc.pid]) - before
            r["forge_cpu"] = cpu_seconds(self.forge.pids()) - forge_before
            r["idle_rss"] = idle / 1024
            r["peak_rss"] = status_kib(proc.pid, "VmHWM") / 1024
            r["loaded_rss"] = status_kib(proc.pid, "VmRSS") / 1024
            for sid in sids:
                close_session(port, sid)
            time.sleep(1.5)  # the server returns freed memory a second after sessions end
            r["closed_rss"] = status_kib(proc.pid, "VmRSS") / 1024
            return r
        finally:
            stop_server(proc)

    def stop(self):
        self.forge.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def med(values, fmt="{:.0f}"):
    values = [v for v in values if v is not None]
    if not values:
        return ""
    text = fmt.format(statistics.median(values))
    if len(values) > 1:
        text += f" ({fmt.format(min(values))}–{fmt.format(max(values))})"
    return text


def per_call_us(r, key):
    return r[key] / r["calls"] * 1e6 if r.get(key) is not None and r["calls"] else None


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_rounds(args, cells):
    """{cell: [result per round]}: every cell once a round, the order rotated
    from round to round. `args` holds servers, rounds, seconds, sessions and
    forge_workers."""
    results = {cell: [] for cell in cells}
    bench = Bench(args)
    try:
        for r in range(args.rounds):
            shift = r % len(cells)
            for cell in cells[shift:] + cells[:shift]:
                name, call = cell
                result = bench.floor(call == "fresh") if name == "floor" else bench.server(name, call)
                results[cell].append(result)
                print(f"round {r + 1} {name} {call}: {result['per_second']:.0f}/s, failures {result['failures']}",
                      file=sys.stderr)
    finally:
        bench.stop()
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", action="append", required=True, metavar="NAME=BINARY",
                    help="a quillmere build to measure; give two for A/B")
    ap.add_argument("--no-sdk", action="store_true", help="leave out the TypeScript SDK server")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--sessions", type=int, default=32)
    ap.add_argument("--forge-workers", type=int, default=2, help="nginx worker processes")
    ap.add_argument("--calls", default="tools/list,get_repo")
    args = ap.parse_args()
    args.servers = dict(s.split("=", 1) for s in args.server)
    if not 1 <= args.seconds <= 60 or args.rounds > 50 or args.sessions > 512:
        ap.error("keep the load bounded: at most 60 s a cell, 50 rounds, 512 sessions")

    ensure_tools()
    more_files()
    names = list(args.servers) + ([] if args.no_sdk else ["TypeScript SDK"])
    calls = args.calls.split(",")
    cells = [(n, c) for n in names for c in calls] + [("floor", "fresh"), ("floor", "keep-alive")]
    load_before = load_average()
    results = run_rounds(args, cells)
    load_after = load_average()

    print(f"{args.sessions} sessions, HTTP/1.1, one h2load process a session, one request at a time; "
          f"{args.rounds} rounds of {args.seconds:g} s a cell; nginx with {args.forge_workers} workers; "
          f"load average before {load_before}, after {load_after}; {os.cpu_count()} cores\n")
    print("| server | call | calls/s | p50 ms | p99 ms | server CPU µs/call | forge CPU µs/call | "
          "driver CPU µs/call | failures |")
    print("|---|---|---|---|---|---|---|---|---|")
    for cell in cells:
        rs = results[cell]
        name, call = cell
        label = "GET to nginx" if name == "floor" else call
        print(f"| {name} | {label}{' ' + call if name == 'floor' else ''} | {med([x['per_second'] for x in rs])} | "
              f"{med([x['p50'] for x in rs], '{:.2f}')} | {med([x['p99'] for x in rs], '{:.2f}')} | "
              f"{med([per_call_us(x, 'server_cpu') for x in rs])} | {med([per_call_us(x, 'forge_cpu') for x in rs])} | "
              f"{med([per_call_us(x, 'driver_cpu') for x in rs])} | {sum(x['failures'] for x in rs)} |")

    print("\nRatios, taken per round (median, range):\n")
    print("| ratio | median (range) |")
    print("|---|---|")

    def ratio(a, b, label):
        xs = [x["per_second"] / y["per_second"] for x, y in zip(results[a], results[b]) if y["per_second"]]
        print(f"| {label} | {med(xs, '{:.2f}')} |")

    for name in args.servers:
        for call in calls:
            if not args.no_sdk:
                ratio((name, call), ("TypeScript SDK", call), f"{name} / SDK, {call}")
        if "get_repo" in calls:
            ratio((name, "get_repo"), ("floor", "fresh"), f"{name} get_repo / fresh-connection floor")
            ratio((name, "get_repo"), ("floor", "keep-alive"), f"{name} get_repo / keep-alive floor")
    quill = list(args.servers)
    if len(quill) > 1:
        for call in calls:
            ratio((quill[1], call), (quill[0], call), f"{quill[1]} / {quill[0]}, {call}")

    print("\nMemory (MiB; idle after start, peak and resident after the load, resident 1.5 s after its "
          "sessions were deleted):\n")
    print("| server | call | idle | peak (VmHWM) | after the load | after the sessions closed |")
    print("|---|---|---|---|---|---|")
    for name in names:
        for call in calls:
            rs = results[(name, call)]
            print(f"| {name} | {call} | {med([x['idle_rss'] for x in rs], '{:.1f}')} | "
                  f"{med([x['peak_rss'] for x in rs], '{:.1f}')} | {med([x['loaded_rss'] for x in rs], '{:.1f}')} | "
                  f"{med([x['closed_rss'] for x in rs], '{:.1f}')} |")


if __name__ == "__main__":
    main()
