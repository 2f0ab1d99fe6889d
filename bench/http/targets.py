#!/usr/bin/env python3
"""The performance targets, two builds side by side in one run: throughput
and p99 at 32 sessions (with the SDK server and the fresh-connection floor
as the yardsticks), start-up over stdio, peak RSS after the get_repo load,
and threads while 5,000 calls wait on a stalled forge.

    bench/http/targets.sh BEFORE_BINARY AFTER_BINARY [--rounds 5] [--seconds 3]

Prints one markdown table: the median over the rounds with the range of the
rounds in brackets, ratios taken within each round. The session loads are
session_load.py's, the stalled calls stalled_calls.py's, the start-up
bench_stdio's (`--stdio-driver`, built with -DQM_BENCH=ON).
"""

import argparse
import os
import re
import subprocess
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import session_load  # noqa: E402
import stalled_calls  # noqa: E402
from session_load import med  # noqa: E402

SDK = "TypeScript SDK"


def start_up(driver, servers, rounds, starts):
    """{name: [(median, fastest) µs per round]}, the builds taken in turn
    each round."""
    found = {name: [] for name in servers}
    for r in range(rounds):
        names = list(servers)
        names = names[r % len(names):] + names[:r % len(names)]
        for name in names:
            out = subprocess.run([driver, servers[name], str(starts), "0"], capture_output=True, text=True,
                                 timeout=120, check=True).stdout
            m = re.search(r"start to initialize answer\s+median\s+([\d.]+).*min\s+([\d.]+)", out)
            found[name].append((float(m[1]), float(m[2])))
    return found


def ratios(a, b):
    return [x["per_second"] / y["per_second"] for x, y in zip(a, b) if y["per_second"]]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--sessions", type=int, default=32)
    ap.add_argument("--forge-workers", type=int, default=2)
    ap.add_argument("--starts", type=int, default=100, help="starts a round for the start-up figure")
    ap.add_argument("--stalled-calls", type=int, default=5000)
    ap.add_argument("--stdio-driver", default=os.path.join(ROOT, "build", "bench", "bench", "stdio", "bench_stdio"))
    args = ap.parse_args()
    if not 1 <= args.rounds <= 20 or not 1 <= args.seconds <= 30:
        ap.error("keep the run bounded: at most 20 rounds of 30 s a cell")
    servers = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    if not os.access(args.stdio_driver, os.X_OK):
        ap.error(f"no start-up driver at {args.stdio_driver}: build with -DQM_BENCH=ON")

    session_load.ensure_tools()
    session_load.more_files()
    load_before = session_load.load_average()
    calls = ["tools/list", "get_repo"]
    names = list(servers) + [SDK]
    cells = [(n, c) for n in names for c in calls] + [("floor", "fresh"), ("floor", "keep-alive")]
    load = session_load.run_rounds(types.SimpleNamespace(servers=servers, rounds=args.rounds, seconds=args.seconds,
                                                         sessions=args.sessions, forge_workers=args.forge_workers),
                                   cells)
    print("start-up rounds", file=sys.stderr)
    starts = start_up(args.stdio_driver, servers, args.rounds, args.starts)
    print("stalled calls", file=sys.stderr)
    stalled = stalled_calls.measure(servers, args.stalled_calls)
    load_after = session_load.load_average()

    processors = len(os.sched_getaffinity(0))
    thread_goal = processors + max(8, 2 * processors) + 1

    def cell(name, call, key, fmt="{:.0f}"):
        return med([x[key] for x in load[(name, call)]], fmt)

    def ratio(name, call, other, other_call):
        return med(ratios(load[(name, call)], load[(other, other_call)]), "{:.2f}")

    rows = []
    for call in calls:
        rows.append((f"{call} calls/s, {args.sessions} sessions", "", *(cell(n, call, "per_second") for n in servers)))
        rows.append((f"{call} / SDK server", "≥ 15", *(ratio(n, call, SDK, call) for n in servers)))
    rows.append(("get_repo / fresh-connection floor", "≥ 0.4", *(ratio(n, "get_repo", "floor", "fresh")
                                                                for n in servers)))
    for call in calls:
        rows.append((f"{call} p99 ms", "≤ 5", *(cell(n, call, "p99", "{:.2f}") for n in servers)))
    rows.append(("start to initialize answer, stdio, ms", "≤ 2.5",
                 *(med([v[0] / 1000 for v in starts[n]], "{:.2f}") for n in servers)))
    # A busy machine makes a woken thread wait for a core: the fastest start
    # of a round shows the start without that wait.
    rows.append(("fastest start of a round, ms", "",
                 *(med([v[1] / 1000 for v in starts[n]], "{:.2f}") for n in servers)))
    rows.append((f"peak RSS after the get_repo load, MiB", "≤ 20", *(cell(n, "get_repo", "peak_rss", "{:.1f}")
                                                                     for n in servers)))
    rows.append((f"threads while {args.stalled_calls} calls wait", f"≤ {thread_goal}",
                 *(str(stalled[n][0]["most_threads"]) for n in servers)))
    rows.append((f"peak RSS while {args.stalled_calls} calls wait, MiB", "",
                 *(f"{stalled[n][0]['peak_rss']:.1f}" for n in servers)))

    print(f"{args.sessions} sessions over HTTP/1.1, {args.rounds} rounds of {args.seconds} s a cell; "
          f"{processors} processors; load average before {load_before}, after {load_after}\n")
    print("| target | goal | before | after |")
    print("|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print("\nYardsticks (calls/s, median and range of the rounds):\n")
    print("| | calls/s |")
    print("|---|---|")
    for call in calls:
        print(f"| SDK server, {call} | {cell(SDK, call, 'per_second')} |")
    print(f"| floor, GET to the forge on a new connection each | {cell('floor', 'fresh', 'per_second')} |")
    print(f"| floor, GET to the forge on kept connections | {cell('floor', 'keep-alive', 'per_second')} |")
    failures = sum(x["failures"] for rs in load.values() for x in rs)
    failures += sum(x["failures"] for rs in stalled.values() for x in rs)
    held = ", ".join(f"{n} {stalled[n][0]['held']} held, {stalled[n][0]['answered']} answered" for n in servers)
    print(f"\nFailed requests in all loads: {failures}. Stalled calls: {held}.")


if __name__ == "__main__":
    main()
