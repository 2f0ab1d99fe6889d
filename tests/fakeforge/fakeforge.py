#!/usr/bin/env python3
"""A fake Forgejo for the tests and benchmarks: fixed answers per path, and a
record of every request received.

    fakeforge.py [--port N] [--fixtures DIR] [--tls-cert PEM --tls-key PEM]

Prints the listening port on the first line of standard output, then serves
until killed (or, with --watch-stdin, until standard input reaches its end,
so that it never outlives the test that started it). With --fixtures, DIR/routes.json gives the first
routes and "body_file" names are read from DIR.

Routes: {"routes": [ROUTE, ...]}; the first route that matches a request
answers it. A ROUTE holds:
  "path"        the path to match; with a "?" the query must match too
  "method"      optional, default any
  "status"      default 200
  "headers"     [[name, value], ...] sent as given
  "body"        text; or "body_json" (any JSON, sent compact); or
  "body_file"   (a file in the fixture folder); or "body_repeat": [text, n]
  "delay_ms"    wait before answering
  "truncate"    send only this many bytes of the body, then close
  "drop"        close the connection without answering
  "stall"       send the headers and only this many bytes of the body, then
                go silent, the connection open, until the client closes it
  "rotate"      a token endpoint that rotates refresh tokens: each refresh
                token in the request body is taken once; the answer carries
                new tokens "{rotate}-access-N" and "{rotate}-refresh-N" (N
                counts the grants, "expires_in" from the route, default
                3600), and a token taken before is refused with 400
                {"error": "invalid_grant", ...}
Requests through the fake as a proxy (absolute-form targets) match by path.

Control (never recorded): PUT /_fake/routes replaces the routes;
GET /_fake/requests lists the recorded requests as JSON
([{"method", "target", "path", "query", "proxied", "headers": [[n, v]], "body"}]);
DELETE /_fake/requests forgets them.
"""

import argparse
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, fixtures):
        self.lock = threading.Lock()
        self.fixtures = fixtures
        self.routes = []
        self.requests = []


def route_body(state, route):
    if "body_json" in route:
        return json.dumps(route["body_json"], separators=(",", ":"), ensure_ascii=False).encode()
    if "body_file" in route:
        with open(os.path.join(state.fixtures or ".", route["body_file"]), "rb") as f:
            return f.read()
    if "body_repeat" in route:
        text, count = route["body_repeat"]
        return text.encode() * int(count)
    body = route.get("body", "")
    return body.encode("utf-8", "surrogateescape") if isinstance(body, str) else bytes(body)


def matches(route, method, path, query):
    if route.get("method") not in (None, method):
        return False
    want = route.get("path", "")
    if "?" in want:
        return want == (path + "?" + query if query else path)
    return want == path


# The refresh tokens a rotating token endpoint has taken, over all routes.
ROTATION = {"lock": threading.Lock(), "taken": set(), "grants": 0}


def rotate_answer(route, body):
    try:
        token = json.loads(body or b"{}").get("refresh_token")
    except ValueError:
        token = None
    with ROTATION["lock"]:
        refused = token is None or token in ROTATION["taken"]
        if not refused:
            ROTATION["taken"].add(token)
            ROTATION["grants"] += 1
            grant = ROTATION["grants"]
    if refused:
        answer = {"error": "invalid_grant", "error_description": "refresh token is invalid"}
        return 400, json.dumps(answer).encode()
    prefix = route["rotate"]
    answer = {"access_token": "%s-access-%d" % (prefix, grant), "refresh_token": "%s-refresh-%d" % (prefix, grant),
              "token_type": "bearer", "expires_in": int(route.get("expires_in", 3600))}
    return 200, json.dumps(answer).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fakeforge"

    def log_message(self, *args):
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, headers, body, truncate=None):
        # One write for the whole answer: split writes meet delayed
        # acknowledgements and add milliseconds to every exchange.
        lines = ["HTTP/1.1 %d %s" % (status, self.responses.get(status, ("",))[0])]
        if not any(name.lower() == "content-length" for name, _ in headers):
            headers = headers + [("Content-Length", str(len(body)))]
        lines += ["%s: %s" % (name, value) for name, value in headers]
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if truncate is not None:
            self.wfile.write(head + body[: int(truncate)])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(head if self.command == "HEAD" else head + body)

    def _wait_for_close(self):
        try:
            while self.rfile.read1(4096):
                pass
        except OSError:
            pass

    def _control(self, method, path):
        state = self.server.state
        if method == "PUT" and path == "/_fake/routes":
            routes = json.loads(self._read_body() or b"{}").get("routes", [])
            with state.lock:
                state.routes = routes
            self._send(204, [], b"")
        elif method == "GET" and path == "/_fake/requests":
            with state.lock:
                body = json.dumps(state.requests, ensure_ascii=False).encode()
            self._send(200, [("Content-Type", "application/json")], body)
        elif method == "DELETE" and path == "/_fake/requests":
            with state.lock:
                state.requests = []
            self._send(204, [], b"")
        else:
            self._send(404, [], b"")

    def _handle(self):
        method = self.command
        target = self.path
        proxied = not target.startswith("/")
        parsed = urllib.parse.urlsplit(target)
        path, query = parsed.path, parsed.query
        if not proxied and path.startswith("/_fake/"):
            return self._control(method, path)
        body = self._read_body()
        state = self.server.state
        with state.lock:
            state.requests.append({
                "method": method,
                "target": target,
                "path": path,
                "query": query,
                "proxied": proxied,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            route = next((r for r in state.routes if matches(r, method, path, query)), None)
        if route is None:
            msg = {"message": "fake forge has no route for " + path}
            return self._send(404, [("Content-Type", "application/json")], json.dumps(msg).encode())
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)
        if route.get("drop"):
            self.close_connection = True
            return
        headers = [tuple(h) for h in route.get("headers", [])]
        if route.get("stall") is not None:
            self._send(int(route.get("status", 200)), headers, route_body(state, route), route["stall"])
            return self._wait_for_close()
        if route.get("rotate") is not None:
            status, answer = rotate_answer(route, body)
            return self._send(status, headers + [("Content-Type", "application/json")], answer)
        self._send(int(route.get("status", 200)), headers, route_body(state, route), route.get("truncate"))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--fixtures")
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM)")
    parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="exit when standard input reaches its end")
    args = parser.parse_args()
    # Hand the interpreter over between threads quickly, so a new
    # connection's thread does not wait out the default 5 ms.
    sys.setswitchinterval(0.0001)
    state = State(args.fixtures)
    if args.fixtures and os.path.exists(os.path.join(args.fixtures, "routes.json")):
        with open(os.path.join(args.fixtures, "routes.json"), encoding="utf-8") as f:
            state.routes = json.load(f).get("routes", [])
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    Handler.disable_nagle_algorithm = True
    if args.tls_cert:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.daemon_threads = True
    server.state = state
    print(server.server_address[1], flush=True)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        os._exit(0)

    if args.watch_stdin:
        threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
