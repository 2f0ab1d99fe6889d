#!/usr/bin/env python3
"""quillmere.exe under Wine, driven from the Linux side: a Windows process
cannot start Linux programs with pipes, so the fake forge, the registry and
the HTTP clients run here and the .exe is started through Wine.

Environment: QM_EXE (the .exe), QM_SOURCE_DIR, WINEPREFIX (prepared by
wine_prefix.sh), QM_SCRATCH (a folder for profiles and copies, below the
build folder). Each test gets a profile folder of its own through
QM_WINE_PROFILE, so keys.json lives where the .exe looks for it: the
roaming application-data folder.
"""

import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

EXE = os.environ["QM_EXE"]
SOURCE = os.environ["QM_SOURCE_DIR"]
SCRATCH = os.environ.get("QM_SCRATCH") or tempfile.gettempdir()
WINE = next(w for w in ("/usr/lib/wine/wine64", shutil.which("wine64") or "", shutil.which("wine") or "")
            if w and os.access(w, os.X_OK))
FIXTURES = os.path.join(SOURCE, "tests", "fakeforge", "fixtures")
TIMEOUT = 60

INIT = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "c", "version": "1"}}})
INITIALIZED = json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"})


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def call(id_, tool, arguments):
    return json.dumps({"jsonrpc": "2.0", "id": id_, "method": "tools/call",
                       "params": {"name": tool, "arguments": arguments}})


class Profile:
    """A user profile folder of the test's own; the .exe's per-user folders
    are below its AppData\\Roaming."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="profile-", dir=SCRATCH)
        self.app = os.path.join(self.root, "AppData", "Roaming", "Quenlow", "tidewell")
        os.makedirs(os.path.dirname(self.app))
        self.keys_path = os.path.join(self.app, "data", "keys.json")
        self.client_ids_path = os.path.join(self.app, "config", "client_ids")

    def write_keys(self, text):
        os.makedirs(os.path.dirname(self.keys_path), exist_ok=True)
        with open(self.keys_path, "w") as f:
            f.write(text)

    def login(self, host, token):
        self.write_keys(json.dumps({"hosts": {host: {"type": "Application", "name": "me", "token": token}}}))

    def env(self):
        return {"QM_WINE_PROFILE": windows_path(self.root)}

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class FakeForge:
    def __init__(self, fixtures=FIXTURES):
        args = ["python3", os.path.join(SOURCE, "tests", "fakeforge", "fakeforge.py"), "--port", "0",
                "--watch-stdin"]
        if fixtures:
            args += ["--fixtures", fixtures]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())
        self.host = f"127.0.0.1:{self.port}"
        self.url = f"http://{self.host}/"

    def exchange(self, method, path, body=None):
        request = urllib.request.Request(self.url.rstrip("/") + path, method=method,
                                         data=None if body is None else body.encode())
        with urllib.request.urlopen(request, timeout=TIMEOUT) as answer:
            return answer.read()

    def set_routes(self, routes):
        self.exchange("PUT", "/_fake/routes", json.dumps({"routes": routes}))

    def requests(self):
        return json.loads(self.exchange("GET", "/_fake/requests"))

    def close(self):
        self.process.stdin.close()
        self.process.wait(TIMEOUT)
        self.process.stdout.close()


def base_env(profile, **changes):
    env = dict(os.environ)
    for name in ("MCP_TRANSPORT", "QUILLMERE_LOG", "MCP_HTTP_TOKEN", "MCP_HTTP_ADDR", "HTTP_PROXY", "http_proxy",
                 "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"):
        env.pop(name, None)
    env.update(profile.env())
    env["NO_COLOR"] = "1"
    env["WINEDEBUG"] = "-all"
    # Wine reads the Linux environment in the locale's character set.
    env["LC_ALL"] = "C.UTF-8"
    env.update(changes)
    return env


def start(args, env, exe=EXE, **kwargs):
    return subprocess.Popen([WINE, exe, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kwargs)


def without_wine_notes(err):
    """Standard error less the lines Wine itself adds at times when a
    process ends ("wine client error:...")."""
    return "".join(line for line in err.splitlines(keepends=True) if not line.startswith("wine client error:"))


def run(args, env, input_text="", exe=EXE):
    process = start(args, env, exe)
    out, err = process.communicate(input_text.encode(), timeout=TIMEOUT)
    return process.returncode, out.decode("utf-8", "replace"), without_wine_notes(err.decode("utf-8", "replace"))


class ProfileTest(unittest.TestCase):
    def setUp(self):
        self.profile = Profile()
        self.addCleanup(self.profile.remove)

    def forge(self, fixtures=FIXTURES):
        forge = FakeForge(fixtures)
        self.addCleanup(forge.close)
        return forge


class Executable(unittest.TestCase):
    def test_needs_only_the_systems_own_dlls(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", EXE], capture_output=True, text=True,
                              check=True).stdout
        dlls = [line.split(":", 1)[1].strip() for line in dump.splitlines() if "DLL Name:" in line]
        self.assertIn("KERNEL32.dll", dlls)
        system32 = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows", "system32")
        present = {name.lower() for name in os.listdir(system32)}
        self.assertEqual([dll for dll in dlls if dll.lower() not in present], [],
                         "every DLL the .exe imports comes with the system")


class CommandLine(ProfileTest):
    def test_arguments_arrive_as_utf8_and_usage_names_the_exe(self):
        code, out, err = run(["\u00e9t\u00e9"], base_env(self.profile))
        self.assertEqual(code, 2)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("error: unrecognized subcommand '\u00e9t\u00e9'\n"), err)
        self.assertIn("Usage: quillmere.exe <COMMAND>", err)

    def test_version_banner(self):
        code, out, err = run(["--version"], base_env(self.profile))
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"^quillmere \S+ \([0-9a-f]+, built [0-9T:Z-]+\)\n$")


class Stdio(ProfileTest):
    def serve(self, lines, forge_url="http://127.0.0.1:9/"):
        env = base_env(self.profile, FORGEJO_HOST=forge_url)
        code, out, err = run(["serve"], env, "".join(line + "\n" for line in lines))
        # Binary standard streams: every line ends in a bare line feed.
        self.assertNotIn("\r", out)
        answers = {}
        for line in out.splitlines():
            message = json.loads(line)
            answers[message.get("id")] = message
        return code, answers, err

    def test_handshake_lists_the_four_tools(self):
        code, answers, err = self.serve([INIT, INITIALIZED, json.dumps({"jsonrpc": "2.0", "id": 1,
                                                                          "method": "tools/list"})])
        self.assertEqual(code, 0, err)
        self.assertEqual(answers[0]["result"]["serverInfo"]["name"], "quillmere")
        names = sorted(tool["name"] for tool in answers[1]["result"]["tools"])
        self.assertEqual(names, ["get_issue", "get_repo", "list_issues", "whoami"])

    def test_a_tool_call_uses_the_login_from_the_roaming_folder(self):
        forge = self.forge()
        self.profile.login(forge.host, "s3cret")
        code, answers, err = self.serve([INIT, INITIALIZED, call(1, "whoami", {})], forge.url)
        self.assertEqual(code, 0, err)
        self.assertNotIn("error", answers[1], answers[1])
        self.assertIn("alice", answers[1]["result"]["content"][0]["text"])
        sent = [r for r in forge.requests() if r["path"] == "/api/v1/user"]
        self.assertEqual(len(sent), 1)
        headers = {name.lower(): value for name, value in sent[0]["headers"]}
        self.assertEqual(headers.get("authorization"), "token s3cret")
        self.assertNotIn("keys file not found", err)

    def test_missing_keys_file_or_folder_is_not_found(self):
        forge = self.forge()
        # No data folder at all, then a data folder without keys.json.
        for prepare in (lambda: None, lambda: os.makedirs(os.path.dirname(self.profile.keys_path))):
            prepare()
            code, answers, err = self.serve([INIT, INITIALIZED, call(1, "whoami", {})], forge.url)
            self.assertEqual(code, 0, err)
            self.assertIn("keys file not found, creating\n", err)
            self.assertFalse(os.path.exists(self.profile.keys_path), "nothing is written on a read")

    def test_unreadable_keys_file_is_reported(self):
        forge = self.forge()
        os.makedirs(self.profile.keys_path)  # a folder where the file should be
        code, answers, err = self.serve([INIT, INITIALIZED, call(1, "whoami", {})], forge.url)
        self.assertEqual(code, 0, err)
        self.assertIn("error", answers[1])
        self.assertNotIn("keys file not found", err)

    def test_garbage_gets_a_parse_error_and_the_session_goes_on(self):
        code, answers, err = self.serve([INIT, INITIALIZED, "{not json", json.dumps(
            {"jsonrpc": "2.0", "id": 7, "method": "ping"})])
        self.assertEqual(code, 0, err)
        self.assertEqual(answers[None]["error"]["code"], -32700)
        self.assertEqual(answers[7]["result"], {})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Http(ProfileTest):
    TOKEN = "bearer-\u00e9-token".encode().hex()

    def setUp(self):
        super().setUp()
        self.forge_ = self.forge()
        self.profile.login(self.forge_.host, "s3cret")
        self.server = None
        for _ in range(5):
            self.port = free_port()
            env = base_env(self.profile, FORGEJO_HOST=self.forge_.url, MCP_TRANSPORT="http",
                           MCP_HTTP_TOKEN=self.TOKEN, MCP_HTTP_ADDR=f"127.0.0.1:{self.port}")
            server = start(["serve"], env)
            if self.wait_for_listener(server):
                self.server = server
                break
            server.kill()
            server.communicate()
        self.assertIsNotNone(self.server, "the server did not start")
        self.addCleanup(self.stop)

    def wait_for_listener(self, server):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if server.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def stop(self):
        if self.server.poll() is None:
            self.server.kill()
        self.server.communicate()

    def post(self, body, token=None, session=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        if session:
            headers["Mcp-Session-Id"] = session
        connection.request("POST", "/mcp", body=body, headers=headers)
        answer = connection.getresponse()
        result = answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read().decode()
        connection.close()
        return result

    @staticmethod
    def event_data(body):
        return [json.loads(line[len("data: "):]) for line in body.splitlines() if line.startswith("data: ")]

    def test_bearer_check_over_http1(self):
        for token in (None, "wrong"):
            status, _, _ = self.post(INIT, token)
            self.assertEqual(status, 401, token)
        status, headers, body = self.post(INIT, self.TOKEN)
        self.assertEqual(status, 200, body)
        session = headers["mcp-session-id"]
        self.assertEqual(self.post(INITIALIZED, self.TOKEN, session)[0], 202)
        status, _, body = self.post(call(1, "get_repo", {"owner": "alice", "repo": "quill"}), self.TOKEN, session)
        self.assertEqual(status, 200, body)
        (answer,) = [m for m in self.event_data(body) if m.get("id") == 1]
        self.assertIn("quill", answer["result"]["content"][0]["text"])

    def test_h2c_with_prior_knowledge(self):
        def curl(token):
            args = ["curl", "-s", "-i", "--http2-prior-knowledge", "-H", "Content-Type: application/json",
                    "-H", "Accept: application/json, text/event-stream", "--data-binary", INIT,
                    f"http://127.0.0.1:{self.port}/mcp"]
            if token:
                args[1:1] = ["-H", f"Authorization: Bearer {token}"]
            return subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT).stdout

        self.assertTrue(curl(None).startswith("HTTP/2 401"), curl(None))
        answer = curl(self.TOKEN)
        self.assertTrue(answer.startswith("HTTP/2 200"), answer)
        self.assertIn('"serverInfo"', answer)

    def test_a_second_server_cannot_take_the_port(self):
        env = base_env(self.profile, FORGEJO_HOST=self.forge_.url, MCP_TRANSPORT="http", MCP_HTTP_TOKEN=self.TOKEN,
                       MCP_HTTP_ADDR=f"127.0.0.1:{self.port}")
        code, out, err = run(["serve"], env)
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith(f"Error: failed to bind 127.0.0.1:{self.port}\n\nCaused by:\n"), err)
        self.assertEqual(self.post(INIT)[0], 401, "the first server still answers")

    def test_ctrl_c_stops_the_server_cleanly(self):
        # Wine turns SIGINT into the console's Ctrl+C notification.
        self.server.send_signal(signal.SIGINT)
        out, err = self.server.communicate(timeout=TIMEOUT)
        self.assertEqual(self.server.returncode, 0, err)
        self.assertIn(b"shutdown signal received, stopping http server", err)


class Version(ProfileTest):
    ASSET = "quillmere-windows-x86_64.exe"
    PACKAGE = "/api/packages/hollowkin/generic/quillmere"

    def setUp(self):
        super().setUp()
        self.registry_files = tempfile.mkdtemp(prefix="registry-", dir=SCRATCH)
        self.addCleanup(shutil.rmtree, self.registry_files, True)
        self.registry = self.forge(self.registry_files)
        self.base = f"http://{self.registry.host}{self.PACKAGE}"
        self.install("b\u00efn")  # a folder name beyond ASCII

    def install(self, folder):
        self.bin = os.path.join(self.profile.root, folder)
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "quillmere.exe")
        shutil.copyfile(EXE, self.exe)

    def publish(self, build, last_modified="Sun, 01 Jan 2040 00:00:00 GMT"):
        with open(os.path.join(self.registry_files, "build"), "wb") as f:
            f.write(build)
        with open(os.path.join(self.registry_files, "sidecar"), "w") as f:
            f.write(f"{hashlib.sha256(build).hexdigest()}  {self.ASSET}\n")
        asset = f"{self.PACKAGE}/latest/{self.ASSET}"
        self.registry.set_routes([
            {"path": asset, "method": "HEAD", "headers": [["Last-Modified", last_modified]]},
            {"path": asset, "method": "GET", "body_file": "build"},
            {"path": asset + ".sha256", "method": "GET", "body_file": "sidecar"}])
        return asset

    def update(self, *extra):
        return run(["version", "update", "--url", self.base, *extra], base_env(self.profile), exe=self.exe)

    def test_check_names_the_windows_asset(self):
        # A proxy that refuses connections: the request never leaves the machine.
        env = base_env(self.profile, HTTPS_PROXY="http://127.0.0.1:1")
        code, out, err = run(["version", "check"], env)
        self.assertEqual((code, out), (1, ""))
        self.assertRegex(err, r"^Error: HEAD https://\S+/latest/quillmere-windows-x86_64\.exe\n\nCaused by:\n")

    def test_update_replaces_the_running_exe_and_a_later_start_removes_the_old_file(self):
        # Also in folders named beyond any single-byte code page.
        for folder in (None, "\u0395\u03bb\u03bb\u03ac\u03b4\u03b1", "\u6f22\u5b57 \U0001F600"):
            with self.subTest(folder=folder):
                if folder:
                    self.install(folder)
                    self.registry.exchange("DELETE", "/_fake/requests")
                self.check_update()

    def check_update(self):
        with open(EXE, "rb") as f:
            build = f.read() + b"\nnew build\n"  # still runs; differs from the old file
        asset = self.publish(build)
        code, out, err = self.update()
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")
        self.assertTrue(out.startswith(f"Updating from http://{self.registry.host}{asset}\n"
                                       f"Updated {windows_path(self.exe)}\n"), out)
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), build)
        self.assertEqual([r["method"] + " " + r["path"] for r in self.registry.requests()],
                         [f"HEAD {asset}", f"GET {asset}", f"GET {asset}.sha256"])
        # The old file was moved aside while it ran; no probe or sibling is left.
        left = sorted(os.listdir(self.bin))
        self.assertEqual([n for n in left if not n.startswith(".quillmere.exe.old-")], ["quillmere.exe"])
        code, _, err = run(["--version"], base_env(self.profile), exe=self.exe)
        self.assertEqual(code, 0, err)
        self.assertEqual(os.listdir(self.bin), ["quillmere.exe"], "the start-up step removes the moved-aside file")

    def test_update_in_a_folder_that_cannot_be_written_says_what_to_do(self):
        # An immutable folder refuses even root, so Wine reports access denied.
        if subprocess.run(["chattr", "+i", self.bin], capture_output=True).returncode != 0:
            self.skipTest("the folder cannot be made immutable here")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.bin])
        self.publish(b"not an executable")
        code, out, err = self.update()
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith(f"Error: permission denied: cannot write to {windows_path(self.bin)}. Re-run "
                                       "from an Administrator prompt, or move the binary to a directory you own (e.g. "
                                       "`%USERPROFILE%\\bin\\quillmere.exe`).\n\nLocation:"), err)
        self.assertEqual(self.registry.requests(), [], "nothing is downloaded")

    def test_update_stops_at_a_sibling_that_cannot_be_written(self):
        self.publish(b"not an executable")
        os.makedirs(os.path.join(self.bin, "quillmere.new"))
        code, out, err = self.update()
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith(f"Error: write {windows_path(os.path.join(self.bin, 'quillmere.new'))}\n"
                                       "\nCaused by:\n"), err)
        with open(self.exe, "rb") as f, open(EXE, "rb") as g:
            self.assertEqual(f.read(), g.read(), "the executable is unchanged")


if __name__ == "__main__":
    unittest.main(verbosity=2)
