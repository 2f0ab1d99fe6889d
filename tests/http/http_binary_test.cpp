// The HTTP transport through the built binary: start-up refusals, the
// bearer check in front of every path, h2c, and the graceful shutdown.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "tests/raw_http/raw_http.hpp"
#include "tests/support/expired_login.hpp"
#include "tests/support/fake_forge.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using qm::test::build_request;
using qm::test::EnvChanges;
using qm::test::free_port;
using qm::test::Process;
using qm::test::RawConnection;
using qm::test::run_command;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The token holds a space and a tab, so the bearer cases below can tell an exact match from one
// that trims, collapses or splits blanks; "s3cret" is the piece the log checks search stderr for.
const std::string TOKEN = "s3cret \ttoken";
// The refusal text is compared byte for byte, with the "Error: " prefix and the "\n\nLocation:"
// that follows it, for the unset, empty and non-UTF-8 token cases.
const std::string REFUSAL =
    "http transport requires MCP_HTTP_TOKEN to be set to a non-empty value; refusing to start an "
    "unauthenticated listener that would expose Forgejo credentials";
// A minimal initialize request with id 0; tests POST it to open a session and take the
// mcp-session-id header from the answer.
const std::string INIT =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";

// Builds on the temporary home's environment. Judging by the "token unset" and "token empty"
// cases, an empty optional unsets a variable while "" sets it empty; the log variable is unset so
// that stderr keeps the form the start-line checks match.
EnvChanges http_env(const qm::test::TempHome& home, std::optional<std::string> token, std::optional<std::string> addr,
                    std::string forge = "http://127.0.0.1:9/") {
  EnvChanges env = home.env();
  env["MCP_TRANSPORT"] = "http";
  env["MCP_HTTP_TOKEN"] = std::move(token);
  env["MCP_HTTP_ADDR"] = std::move(addr);
  env["FORGEJO_HOST"] = std::move(forge);
  env["NO_COLOR"] = "1";
  env["QUILLMERE_LOG"] = std::nullopt;
  return env;
}

// The binary serving HTTP on a port of its own.
class Server {
 public:
  // Construction blocks until the start line shows on stderr, allowing 10 s for each line read; if
  // none comes it records a failure without throwing, so the test goes on against a process that
  // may not be serving.
  explicit Server(std::string host = "127.0.0.1", std::string forge = "http://127.0.0.1:9/",
                  const std::string& token = TOKEN)
      : port_(free_port()) {
    addr_ =
        host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port_) : fmt::format("{}:{}", host, port_);
    // home_ is declared before process_, so it already exists when http_env reads it here;
    // process_ is an optional so it can start after addr_ is known. It is also destroyed before
    // home_.
    process_.emplace(Process::start(qm::test::binary(),
                                    {.args = {"serve"}, .env = http_env(home_, token, addr_, std::move(forge))}));
    // Earlier stderr lines are skipped; the matching line is kept so tests can check the logged
    // address and forge host.
    while (auto line = process_->read_stderr_line(10s)) {
      if (line->find("starting quillmere on http") != std::string::npos) {
        start_line_ = *line;
        return;
      }
    }
    ADD_FAILURE() << "no start line: " << process_->stderr_text();
  }

  std::uint16_t port() const { return port_; }
  const std::string& addr() const { return addr_; }
  const std::string& start_line() const { return start_line_; }
  Process& process() { return *process_; }
  const qm::test::TempHome& home() const { return home_; }

  // Each send uses a connection of its own and yields nothing when no response could be read.
  std::optional<qm::test::RawResponse> send(std::string_view method, std::string_view target, Headers headers,
                                            std::string_view body = {}) {
    return qm::test::exchange(port_, build_request(method, target, headers, body));
  }

 private:
  qm::test::TempHome home_;
  std::uint16_t port_;
  std::string addr_;
  std::optional<Process> process_;
  std::string start_line_;
};

// Each case must exit with code 1 before any listener exists. The token is checked first, so a bad
// address with no token still gives the refusal, while a token of blanks counts as set and reaches
// the address error.
TEST(HttpStart, RefusesBadTokensAndAddressesBeforeListening) {
  qm::test::TempHome home;
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::optional<std::string> addr;
    std::string report;  // the whole report up to its location
  };
  // The compare stops at "Location:", so only the report's head is fixed: the error line, the
  // cause and the blank lines between them.
  const std::string bad_addr = "Caused by:\n    invalid socket address syntax\n\nLocation:";
  const Case cases[] = {
      {"token unset", std::nullopt, "127.0.0.1:1", "Error: " + REFUSAL + "\n\nLocation:"},
      {"token empty", "", "127.0.0.1:1", "Error: " + REFUSAL + "\n\nLocation:"},
      {"token not UTF-8", "\xff\xfe", "127.0.0.1:1", "Error: " + REFUSAL + "\n\nLocation:"},
      {"token before address", std::nullopt, "localhost:8080", "Error: " + REFUSAL + "\n\nLocation:"},
      {"blank token passes", "   ", "localhost:8080", "Error: invalid MCP_HTTP_ADDR `localhost:8080`\n\n" + bad_addr},
      {"leading blank", "t", " 127.0.0.1:8080", "Error: invalid MCP_HTTP_ADDR ` 127.0.0.1:8080`\n\n" + bad_addr},
      {"no port", "t", "127.0.0.1", "Error: invalid MCP_HTTP_ADDR `127.0.0.1`\n\n" + bad_addr},
      {"empty address", "t", "", "Error: invalid MCP_HTTP_ADDR ``\n\n" + bad_addr},
      {"address beyond ASCII", "t", "127.0.0.1:\uff18\uff10",
       "Error: invalid MCP_HTTP_ADDR `127.0.0.1:\uff18\uff10`\n\n" + bad_addr},
  };
  for (const auto& c : cases) {
    auto r = qm::test::run(qm::test::binary(), {.args = {"serve"}, .env = http_env(home, c.token, c.addr)});
    EXPECT_EQ(r.exit.code, 1) << c.name;
    // The compare starts at "Error: ", so log lines printed before it don't matter, and it takes
    // only the report's length, ending at Location.
    auto at = r.err.find("Error: ");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(at, c.report.size()), c.report) << c.name;
    // A missing start line shows that the refusal came before listening.
    EXPECT_EQ(r.err.find("starting quillmere on http"), std::string::npos) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(HttpStart, ReportsAPortInUse) {
  qm::test::TempHome home;
  // The optional lets reset() close the held port explicitly, but only after the run has returned,
  // so the binary's bind must meet a port that is still taken.
  std::optional<qm::test::LoopbackListener> taken(std::in_place);
  auto addr = fmt::format("127.0.0.1:{}", taken->port());

  auto r = qm::test::run(qm::test::binary(), {.args = {"serve"}, .env = http_env(home, "t", addr)});
  taken.reset();
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find(fmt::format("Error: failed to bind {}\n\nCaused by:\n    ", addr)), std::string::npos) << r.err;
#ifdef _WIN32
  // The exclusive use of the address refuses the second bind as an access
  // the system forbids, or as the address in use.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\(os error 100(13|48)\)\n)"))) << r.err;
#else
  EXPECT_NE(r.err.find("Address already in use (os error 98)\n"), std::string::npos) << r.err;
#endif
  EXPECT_EQ(r.err.find("starting quillmere on http"), std::string::npos);
}

// The start line carries the address, endpoint and forge host. After a wrong-token request and a
// right-token request, the full stderr, read once the process has exited, must still hold no part
// of the token.
TEST(HttpServe, LogsTheStartWithoutTheToken) {
  Server s;
  EXPECT_NE(s.start_line().find(fmt::format(
                R"(INFO quillmere::http: starting quillmere on http addr={} endpoint="/mcp" host=http://127.0.0.1:9/)",
                s.addr())),
            std::string::npos)
      << s.start_line();
  s.send("GET", "/mcp", {{"Host", "localhost"}, {"Authorization", "Bearer wrong"}});
  s.send("GET", "/mcp", {{"Host", "localhost"}, {"Authorization", "Bearer " + TOKEN}});
  s.process().send_signal(SIGTERM);
  // Waiting for the exit makes the stderr text complete before it is searched.
  ASSERT_TRUE(s.process().wait(10s));
  EXPECT_EQ(s.process().stderr_text().find("s3cret"), std::string::npos);
}

// OPTIONS is a method no route serves, so a request past the bearer check gets 405 on /mcp and
// below and 404 elsewhere, while a failed check gets 401 on every path. The header name matches in
// any case, but the scheme and its single space must be exact, and only the first Authorization
// header counts: "right token first" passes and "right token second" fails.
TEST(HttpServe, RequiresTheBearerTokenOnEveryPath) {
  Server s;
  const std::string bearer = "Bearer " + TOKEN;
  struct Case {
    std::string name;
    Headers auth;
    bool passes;
  };
  const Case cases[] = {
      {"the token", {{"Authorization", bearer}}, true},
      {"header name in other case", {{"AUTHORIZATION", bearer}}, true},
      {"no header", {}, false},
      {"lower-case scheme", {{"Authorization", "bearer " + TOKEN}}, false},
      {"two spaces", {{"Authorization", "Bearer  " + TOKEN}}, false},
      {"no space", {{"Authorization", "Bearer" + TOKEN}}, false},
      {"tab instead of space", {{"Authorization", "Bearer\t" + TOKEN}}, false},
      {"scheme only", {{"Authorization", "Bearer "}}, false},
      {"token without its inner blanks", {{"Authorization", "Bearer s3crettoken"}}, false},
      {"token's prefix", {{"Authorization", "Bearer s3cret"}}, false},
      {"a byte above 0x7F after the token", {{"Authorization", bearer + "\xc3\xa9"}}, false},
      {"right token second", {{"Authorization", "Bearer wrong"}, {"Authorization", bearer}}, false},
      {"right token first", {{"Authorization", bearer}, {"Authorization", "Bearer wrong"}}, true},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/mcp", "/mcp/deeper", "/elsewhere"}) {
      Headers h{{"Host", "localhost"}};
      h.insert(h.end(), c.auth.begin(), c.auth.end());
      auto r = s.send("OPTIONS", path, h);
      ASSERT_TRUE(r) << c.name << " " << path;
      // For example, a passing case on "/mcp/deeper" expects 405, on "/elsewhere" 404, and a
      // failing case expects 401 on all three.
      int expected = !c.passes ? 401 : path == "/elsewhere" ? 404 : 405;
      EXPECT_EQ(r->status, expected) << c.name << " " << path;
      // Refusals and not-found carry no body and no WWW-Authenticate challenge; the 405 lists the
      // methods the endpoint serves.
      if (expected != 405) {
        EXPECT_EQ(r->body, "") << c.name << " " << path;
        EXPECT_FALSE(r->header("www-authenticate")) << c.name;
      } else {
        EXPECT_EQ(r->header("allow"), "GET, POST, DELETE");
      }
    }
  }
}

// A token beyond ASCII is text on every system, so the server starts with
// it; no request can present it, as a header value beyond visible ASCII
// counts as no header at all.
TEST(HttpServe, ATokenBeyondAsciiStartsTheServerAndNoHeaderMatchesIt) {
  const std::string token = "t\u00f6k\u00e9n";
  Server s("127.0.0.1", "http://127.0.0.1:9/", token);
  EXPECT_NE(s.start_line().find("starting quillmere on http"), std::string::npos);
  // The token's own bytes, a version of it in single raw bytes, a partial spelling and a plain
  // ASCII spelling are all refused with 401.
  for (const std::string& sent : {token, std::string("t\xf6k\xe9n"), std::string("tok\u00e9n"), std::string("token")}) {
    auto r = s.send("POST", "/mcp",
                    {{"Host", "localhost"},
                     {"Authorization", "Bearer " + sent},
                     {"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"}},
                    INIT);
    ASSERT_TRUE(r) << sent;
    EXPECT_EQ(r->status, 401) << sent;
  }
  EXPECT_EQ(s.process().stderr_text().find(token), std::string::npos) << "the token is never logged";
}

// The Host check sits behind the bearer check: with the token, a foreign Host gets 403 with a
// fixed body on /mcp and below and 404 elsewhere. Without the token the same PUT gets 401, so the
// token is checked first.
TEST(HttpServe, RefusesOtherHostsBehindTheToken) {
  Server s;
  const Headers auth{{"Authorization", "Bearer " + TOKEN}};
  // The check guards the endpoint and every path below it; elsewhere the
  // answer stays the router's not-found.
  for (const auto& [path, status] : {std::pair{"/mcp", 403}, {"/mcp/deeper", 403}, {"/elsewhere", 404}}) {
    auto other = s.send("PUT", path, {{"Host", "attacker.example:8080"}, auth[0]});
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->status, status) << path;
    EXPECT_EQ(other->body, status == 403 ? "Forbidden: Host header is not allowed" : "") << path;
  }
  auto unauthorised = s.send("PUT", "/mcp", {{"Host", "attacker.example:8080"}});
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
}

// With prior knowledge, curl speaks HTTP/2 from the first byte with no upgrade, so a 200 here
// shows that the listener accepts h2c directly.
TEST(HttpServe, SpeaksCleartextHttp2) {
#ifdef _WIN32
  GTEST_SKIP() << "curl runs on the Linux side; tests/windows checks h2c there";
#endif
  Server s;
  auto out = run_command(
      fmt::format("curl -s -i --http2-prior-knowledge -H 'Authorization: Bearer {}' -H 'Accept: application/json, "
                  "text/event-stream' -H 'Content-Type: application/json' --data-binary '{}' http://localhost:{}/mcp",
                  TOKEN, INIT, s.port()));
  EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
  // The session id must be exactly 36 characters of lower-case hex digits and dashes.
  EXPECT_TRUE(std::regex_search(out, std::regex("mcp-session-id: [0-9a-f-]{36}"))) << out;
  EXPECT_NE(out.find("content-type: text/event-stream"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("serverInfo":{"name":"quillmere","version":"0.1.0"})"), std::string::npos) << out;
}

// The start line must show the bracketed IPv6 form. A raw connection to an unrouted path with the
// token then gets the router's 404, which shows that the request got through.
TEST(HttpServe, ListensOnIpv6) {
  Server s("::1");
  EXPECT_NE(s.start_line().find(fmt::format("addr=[::1]:{} ", s.port())), std::string::npos) << s.start_line();
  RawConnection c(s.port(), true);
  c.send(build_request("GET", "/x", {{"Host", "[::1]"}, {"Authorization", "Bearer " + TOKEN}}));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// Clients cancel calls that time out and end sessions while calls run, from
// several connections at once: none of it takes the server down.
TEST(HttpServe, CancelledCallsAndSessionsEndedMidCallLeaveTheServerWhole) {
  // Both routes answer with failures after short delays, keeping the calls below in flight while
  // cancellations and session deletions arrive.
  qm::test::FakeForge forge;
  forge.set_routes(R"([
    {"path": "/api/v1/user", "status": 401, "body_json": {"message": "who?"}, "delay_ms": 5},
    {"path": "/api/v1/repos/o/slow", "status": 404, "body_json": {}, "delay_ms": 30}])");
  Server s("127.0.0.1", forge.url());
  const Headers post{{"Host", "localhost"},
                     {"Authorization", "Bearer " + TOKEN},
                     {"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"}};
  // Yields the POST headers plus the new session id, or nothing if initialize failed; each round
  // opens a fresh session.
  const auto open_session = [&]() -> std::optional<Headers> {
    auto init = s.send("POST", "/mcp", post, INIT);
    if (!init || init->status != 200 || !init->header("mcp-session-id")) return std::nullopt;
    Headers in_session = post;
    in_session.emplace_back("Mcp-Session-Id", *init->header("mcp-session-id"));
    return in_session;
  };
  // Cancels request id 1, the id every call below uses.
  const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";
  constexpr int CLIENTS = 4;
  // 4 clients of 45 rounds each make 180 sessions, each with one call in flight.
  constexpr int ROUNDS = 45;
  std::atomic<int> failures{0};
  const auto client = [&](int c) {
    for (int round = 0; round < ROUNDS; ++round) {
      auto session = open_session();
      if (!session) {
        ++failures;
        continue;
      }
      // (round + c) % 2 alternates the tool from round to round and starts neighbouring clients on
      // different tools: client 0 round 0 calls whoami, and client 1 round 0 calls get_repo.
      const std::string call =
          (round + c) % 2 == 0
              ? R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami","arguments":{}}})"
              : R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_repo","arguments":{"owner":"o","repo":"slow"}}})";
      // The call keeps a connection of its own, and only its head is read, so the call is still
      // running while cancel and delete go out on other connections.
      RawConnection calling(s.port());
      calling.send(build_request("POST", "/mcp", *session, call));
      // Its stream opens once the call is in the session.
      auto head = calling.read_head();
      if (!head || head->status != 200) ++failures;
      // round % 3 picks the mix: 0 cancels only, 1 deletes the session only, and 2 does both,
      // cancel first; each must be accepted with 202.
      if (round % 3 != 1) {
        auto r = s.send("POST", "/mcp", *session, cancel);
        if (!r || r->status != 202) ++failures;
      }
      if (round % 3 != 0) {
        auto r = s.send("DELETE", "/mcp", *session);
        if (!r || r->status != 202) ++failures;
      }
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    // An exception escaping a thread would end the whole test binary, so each one is counted
    // instead.
    clients.emplace_back([&client, &failures, c] {
      try {
        client(c);
      } catch (const std::exception&) {
        ++failures;  // a server that went down refuses the next connection
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);

  // A fresh session, a ping and an exit code of 0 on SIGTERM show that the server came through
  // whole; stderr is cut to 4000 characters to keep failures readable.
  auto session = open_session();
  ASSERT_TRUE(session) << s.process().stderr_text().substr(0, 4000);
  auto pong = s.send("POST", "/mcp", *session, R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  ASSERT_TRUE(pong);
  // The ping's answer must be exactly one event carrying an empty result for id "p".
  EXPECT_EQ(qm::test::sse_data(pong->body), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"p","result":{}})"});
  s.process().send_signal(SIGTERM);
  auto exit = s.process().wait(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << s.process().stderr_text().substr(0, 4000);
}

// Many sessions at once over both HTTP versions, each call on a connection
// of its own, so that a session is reached from every worker in turn and
// its answers come back across threads.
TEST(HttpServe, ServesManySessionsAtOnceFromConnectionsOnEveryWorker) {
  Server s;
  const Headers post{{"Host", "localhost"},
                     {"Authorization", "Bearer " + TOKEN},
                     {"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"}};
  const std::string curl_h2 = fmt::format(
      "curl -s -i --http2-prior-knowledge -H 'Authorization: Bearer {}' -H 'Accept: application/json, "
      "text/event-stream' -H 'Content-Type: application/json'",
      TOKEN);
  // answers requires exactly one event whose JSON starts with the call's own id and a tools array,
  // so an answer meant for another call fails.
  const auto list = [](int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", id); };
  const auto answers = [](std::string_view body, int id) {
    auto events = qm::test::sse_data(body);
    return events.size() == 1 &&
           events[0].starts_with(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"tools":[)", id));
  };
  constexpr int CLIENTS = 8;
  constexpr int CALLS = 6;
  std::atomic<int> failures{0};
  const auto over_h1 = [&] {
    auto init = s.send("POST", "/mcp", post, INIT);
    if (!init || init->status != 200 || !init->header("mcp-session-id")) {
      ++failures;
      return;
    }
    Headers in_session = post;
    in_session.emplace_back("Mcp-Session-Id", *init->header("mcp-session-id"));
    // Ids 1 to 6 within one session, each sent on a new connection, so the calls can land on
    // different workers.
    for (int call = 1; call <= CALLS; ++call) {
      auto r = s.send("POST", "/mcp", in_session, list(call));
      if (!r || r->status != 200 || !answers(r->body, call)) ++failures;
    }
  };
  // Compiled once, before the clients: compiling on several threads at once
  // races on the locale's tables.
  const std::regex session_header("mcp-session-id: ([0-9a-f-]{36})");
  const auto over_h2 = [&] {
    auto init = run_command(fmt::format("{} --data-binary '{}' http://localhost:{}/mcp", curl_h2, INIT, s.port()));
    std::smatch id;
    if (!std::regex_search(init, id, session_header)) {
      ++failures;
      return;
    }
    for (int call = 1; call <= CALLS; ++call) {
      auto out = run_command(fmt::format("{} -H 'Mcp-Session-Id: {}' --data-binary '{}' http://localhost:{}/mcp",
                                         curl_h2, id[1].str(), list(call), s.port()));
      // With -i, the headers come before the body, which starts 4 bytes after the first
      // "\r\n\r\n"; the status line must open the output.
      auto body = out.find("\r\n\r\n");
      if (out.find("HTTP/2 200") != 0 || body == std::string::npos || !answers(out.substr(body + 4), call)) ++failures;
    }
  };
  std::vector<std::thread> clients;
#ifdef _WIN32
  // curl, the HTTP/2 client, is a Linux program: under Wine every client speaks HTTP/1.1.
  constexpr bool H2 = false;
#else
  constexpr bool H2 = true;
#endif
  // std::function gives the two lambda types one type for the conditional. Even clients use
  // HTTP/1.1, and odd ones use h2 when H2 holds: client 3 runs over_h2 on Linux and over_h1
  // otherwise.
  for (int c = 0; c < CLIENTS; ++c) clients.emplace_back(c % 2 == 0 || !H2 ? std::function<void()>(over_h1) : over_h2);
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0) << s.process().stderr_text().substr(0, 4000);
}

// With one open event stream and one idle connection, SIGINT must end the process within 10 s with
// code 0 and close both connections within 1 s.
TEST(HttpShutdown, EndsOpenStreamsAndExitsCleanly) {
  Server s;
  const Headers common{{"Host", "localhost"}, {"Authorization", "Bearer " + TOKEN}};
  Headers post = common;
  post.emplace_back("Accept", "application/json, text/event-stream");
  post.emplace_back("Content-Type", "application/json");
  auto init = s.send("POST", "/mcp", post, INIT);
  ASSERT_TRUE(init);
  // With no session id, the test goes on with "" and then fails at the stream's 200 check rather
  // than here.
  auto id = init->header("mcp-session-id").value_or("");

  RawConnection stream(s.port());
  Headers get = common;
  get.emplace_back("Accept", "text/event-stream");
  get.emplace_back("Mcp-Session-Id", id);
  stream.send(build_request("GET", "/mcp", get));
  auto head = stream.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Opened but never used: shutdown must close connections that never sent a request too.
  RawConnection idle(s.port());

  s.process().send_signal(SIGINT);
  auto exit = s.process().wait(10s);
  ASSERT_TRUE(exit) << "still running with a stream open";
  EXPECT_EQ(exit->code, 0);
  EXPECT_TRUE(stream.wait_closed(1s));
  EXPECT_TRUE(idle.wait_closed(1s));
  EXPECT_NE(s.process().stderr_text().find("INFO quillmere::http: shutdown signal received, stopping http server"),
            std::string::npos)
      << s.process().stderr_text();
}

// The forge may already have replaced the refresh token when the shutdown
// comes: the refresh under way still reaches keys.json before the exit.
TEST(HttpShutdown, SavesARefreshUnderWayBeforeExiting) {
  qm::test::FakeForge forge;
  forge.set_routes("[" + qm::test::refresh_route(1000) + "]");
  Server s("127.0.0.1", forge.url());
  // The expired login is stored before any call, so the first tool call has to refresh it against
  // the fake forge.
  qm::test::store_expired_login(s.home(), forge);
  const Headers post{{"Host", "localhost"},
                     {"Authorization", "Bearer " + TOKEN},
                     {"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"}};
  auto init = s.send("POST", "/mcp", post, INIT);
  ASSERT_TRUE(init && init->header("mcp-session-id"));
  Headers in_session = post;
  in_session.emplace_back("Mcp-Session-Id", *init->header("mcp-session-id"));
  RawConnection calling(s.port());
  calling.send(build_request("POST", "/mcp", in_session,
                             R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})"));
  // The signal is sent only once the forge has seen the refresh, so the shutdown lands while the
  // refresh is under way.
  ASSERT_TRUE(qm::test::wait_for_refresh(forge)) << s.process().stderr_text();

  s.process().send_signal(SIGTERM);
  // A longer wait than elsewhere leaves room for the refresh to finish and be saved before the
  // exit.
  auto exit = s.process().wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << s.process().stderr_text();
  auto keys = s.home().read_keys();
  ASSERT_TRUE(keys);
  // keys.json must hold the replacement refresh token the route hands out, not the expired one.
  EXPECT_NE(keys->find(R"("refresh_token": "new-refresh")"), std::string::npos) << *keys;
}

}  // namespace
