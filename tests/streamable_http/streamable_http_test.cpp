/*
 * End-to-end tests of the streamable HTTP endpoint, served on a real port and driven with raw
 * HTTP/1 requests and one raw HTTP/2 exchange. Each test builds its own `Service`. A `Service`
 * wraps the endpoint around a fresh `SessionTable`, one `TestHandler` per session and the host
 * check, then serves the result through `ServedApp`. Tests open sessions with an initialize POST
 * followed by the initialized notification, then check statuses, bodies, headers and the SSE
 * events of the answers. The shared `answers_received` counter and the "gate" tool let one test
 * hold a request until the others are answered. The `created` and `live` counters show how many
 * handlers were made and how many are still held.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "lib/mcp/http/host_check.hpp"
#include "lib/mcp/http/streamable_http.hpp"
#include "tests/raw_http/raw_http.hpp"
#include "tests/raw_http/served_app.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qm::mcp;
using qm::test::build_request;
using qm::test::RawConnection;
using qm::test::RawResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers that a test's clients have received; "gate" waits for it.
std::atomic<int> answers_received{0};

// "sleep" answers "slept" after "ms" milliseconds; "gate" answers "opened"
// once `answers_received` reaches "until" ("gave up" after 30 s); any other
// tool answers its own name. `live` counts the handlers not yet dropped, one
// per session.
class TestHandler : public ServerHandler {
 public:
  explicit TestHandler(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
  ~TestHandler() override { --*live_; }

  // Advertises a tools capability as an empty object and a fixed server name and version. No
  // protocol version is set here, although SessionLife expects the initialize answer to echo the
  // client's version.
  InitializeResult initialize(const qm::json::Value&, const RequestContext&) override {
    InitializeResult r;
    r.capabilities = qm::json::Object{{"tools", qm::json::Value(qm::json::Object{})}};
    r.server_info = {"test", "1"};
    return r;
  }
  // Every name resolves to a tool, so each tools/call reaches `call_tool` whatever name it
  // carries.
  std::optional<Tool> get_tool(std::string_view name) const override { return Tool{std::string(name), "", nullptr}; }
  asio::awaitable<Answer<CallToolResult>> call_tool(CallToolParams params, RequestContext) override {
    if (params.name == "sleep") {
      std::int64_t ms = 0;
      params.arguments->at("ms").get_i64(ms);
      // The timer runs on the coroutine's own executor, so the wait suspends only this request and
      // never blocks a server thread.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await t.async_wait(asio::use_awaitable);
      co_return CallToolResult{"slept", false};
    }
    if (params.name == "gate") {
      std::int64_t until = 0;
      params.arguments->at("until").get_i64(until);
      asio::steady_timer t(co_await asio::this_coro::executor);
      // Polls every 5 ms. 6000 waits of 5 ms give up after about 30 s, so a server that answers
      // one request at a time makes the test fail with "gave up" instead of hanging.
      for (int waits = 0; answers_received.load() < until; ++waits) {
        if (waits == 6000) co_return CallToolResult{"gave up", false};
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return CallToolResult{"opened", false};
    }
    co_return CallToolResult{params.name, false};
  }

 private:
  std::shared_ptr<std::atomic<int>> live_;
};

// The doubled braces are fmt escapes for literal JSON braces. The request id is 0, and the version
// goes into params.protocolVersion.
std::string init_body(std::string_view version = "2025-11-25") {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":0,"method":"initialize","params":{{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"c","version":"1"}}}}}})",
      version);
}
// No id, so the server treats it as a notification; SessionLife expects 202 with an empty body for
// it.
const std::string INITIALIZED = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string LIST = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
// `args` is pasted in as raw JSON, so it must itself be a valid JSON value.
std::string call(int id, std::string_view name, std::string_view args = "{}") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id,
                     name, args);
}

struct Service {
  // The factory lambda uses `shutdown`, `created` and `live`. They are declared before `served`,
  // so they are constructed before `served` and its factory runs.
  explicit Service(SessionLimits limits = {}, std::chrono::milliseconds keep_alive = 15s)
      : served([&](asio::any_io_executor ex) {
          StreamableHttpConfig config;
          config.keep_alive = keep_alive;
          config.cancellation = shutdown;
          auto service = streamable_http_service(
              [created = created, live = live] {
                ++*created;
                return std::make_shared<TestHandler>(live);
              },
              std::make_shared<SessionTable>(ex, limits), config);
          // The host check wraps the service. The host test shows a bad Host refused before the
          // method step, which would otherwise answer 405.
          return qm::http::layered(std::move(service), host_check());
        }) {}

  // Copied into the config. Cancelling it ends open GET streams, as
  // GetStreamsKeepAliveAndEndAtShutdown checks.
  qm::runtime::CancellationToken shutdown;
  // Sessions made, and sessions whose server has not been dropped yet.
  std::shared_ptr<std::atomic<int>> created = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  qm::test::ServedApp served;

  // Every request goes to the path /mcp.
  std::optional<RawResponse> send(std::string_view method, const Headers& headers, std::string_view body = {}) {
    return qm::test::exchange(served.port(), build_request(method, "/mcp", headers, body));
  }

  // POST with the headers a well-behaved client sends, plus `extra`.
  std::optional<RawResponse> post(std::string_view body, const Headers& extra = {}) {
    Headers h{
        {"Host", "localhost"}, {"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return send("POST", h, body);
  }

  // Returns an empty string when initialize fails or carries no session id. The answer to the
  // initialized notification is not checked.
  std::string open_session() {
    auto r = post(init_body());
    if (!r || r->status != 200 || !r->header("mcp-session-id")) return {};
    auto id = *r->header("mcp-session-id");
    post(INITIALIZED, {{"Mcp-Session-Id", id}});
    return id;
  }
};

// A refusal must carry exactly `body` and no Content-Type header; `what` labels each failure.
void expect_refusal(const std::optional<RawResponse>& r, int status, std::string_view body, std::string_view what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, status) << what;
  EXPECT_EQ(r->body, body) << what;
  EXPECT_FALSE(r->header("content-type")) << what;
}

TEST(StreamableHttp, ChecksTheHostOfEveryRequest) {
  Service s;
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> host;
    int status;  // 405: passed the check and reached the method step
    std::string body;
  };
  // Port and letter case don't matter for loopback names. Brackets are needed for IPv6. With no
  // Host header, the authority of an absolute-form target is checked instead.
  const Case cases[] = {
      {"localhost", "/mcp", "localhost", 405, "Method Not Allowed"},
      {"capitals with a port", "/mcp", "LOCALHOST:8080", 405, "Method Not Allowed"},
      {"IPv4 loopback", "/mcp", "127.0.0.1:9", 405, "Method Not Allowed"},
      {"IPv6 loopback", "/mcp", "[::1]:9000", 405, "Method Not Allowed"},
      {"public name", "/mcp", "example.com", 403, "Forbidden: Host header is not allowed"},
      {"own address", "/mcp", "192.168.1.20:8080", 403, "Forbidden: Host header is not allowed"},
      {"loopback as a subdomain", "/mcp", "localhost.example.com", 403, "Forbidden: Host header is not allowed"},
      {"not an authority", "/mcp", "local host", 400, "Bad Request: Invalid Host header"},
      {"empty", "/mcp", "", 400, "Bad Request: Invalid Host header"},
      {"letters in the port", "/mcp", "localhost:http", 400, "Bad Request: Invalid Host header"},
      {"unclosed bracket", "/mcp", "[::1:80", 400, "Bad Request: Invalid Host header"},
      {"non-ASCII byte", "/mcp", "localhost\xc3\xa9", 400, "Bad Request: Invalid Host header encoding"},
      {"missing", "/mcp", std::nullopt, 400, "Bad Request: missing Host header"},
      {"authority of the target", "http://localhost:1/mcp", std::nullopt, 405, "Method Not Allowed"},
      {"other authority of the target", "http://evil.test/mcp", std::nullopt, 403,
       "Forbidden: Host header is not allowed"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.host) h.emplace_back("Host", *c.host);
    h.emplace_back("Origin", "http://evil.test");  // ignored
    // PUT is an unsupported method, so a request that passes the host check shows up as 405.
    auto r = qm::test::exchange(s.served.port(), build_request("PUT", c.target, h));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // Only the 400 refusals carry a text/plain Content-Type, while 403 and 405 carry none.
    bool typed = c.status == 400;
    EXPECT_EQ(r->header("content-type").has_value(), typed) << c.name;
    if (typed) {
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

const std::string JSON = "application/json";
const std::string BOTH = "application/json, text/event-stream";

// A request the endpoint refuses (sent with a good Host header) and the
// refusal it gets.
struct Refusal {
  std::string name;
  std::string method;
  Headers headers;
  std::string body;
  int status;
  std::string answer;
};

// Each case gets a good Host header in front of its own headers. A 405 must also list the allowed
// methods in Allow.
void expect_refusals(Service& s, std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    Headers h{{"Host", "localhost"}};
    h.insert(h.end(), c.headers.begin(), c.headers.end());
    auto r = s.send(c.method, h, c.body);
    expect_refusal(r, c.status, c.answer, c.name);
    if (c.status == 405) {
      EXPECT_EQ(r->header("allow"), "GET, POST, DELETE");
    }
  }
}

TEST(StreamableHttp, RefusesMethodsAndMediaTypesItCannotServe) {
  Service s;
  const Refusal cases[] = {
      {"other method", "OPTIONS", {}, "", 405, "Method Not Allowed"},
      {"POST accepting JSON only",
       "POST",
       {{"Accept", JSON}, {"Content-Type", JSON}},
       LIST,
       406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"POST accepting anything",
       "POST",
       {{"Accept", "*/*"}, {"Content-Type", JSON}},
       LIST,
       406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"POST with a non-ASCII Accept",
       "POST",
       {{"Accept", BOTH + "\xff"}, {"Content-Type", JSON}},
       LIST,
       406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"POST of text/json",
       "POST",
       {{"Accept", BOTH}, {"Content-Type", "text/json"}},
       LIST,
       415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"POST without Content-Type",
       "POST",
       {{"Accept", BOTH}},
       LIST,
       415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"POST of upper-case JSON type",
       "POST",
       {{"Accept", BOTH}, {"Content-Type", "Application/JSON"}},
       LIST,
       415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"GET without event streams",
       "GET",
       {{"Accept", JSON}, {"Mcp-Session-Id", "nope"}},
       "",
       406,
       "Not Acceptable: Client must accept text/event-stream"},
  };
  expect_refusals(s, cases);

  // The headers are right but the JSON is broken, which still gives 415, with the parser's message
  // after a fixed prefix.
  auto not_json = s.post("{not json");
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 415);
  EXPECT_TRUE(not_json->body.starts_with("fail to deserialize request body ")) << not_json->body;
}

TEST(StreamableHttp, RefusesRequestsWithoutAUsableSession) {
  Service s;
  // A charset parameter on Content-Type passes the media check, as the first case reaches the
  // session step. Without a session, only initialize is accepted. DELETE of an unknown session
  // answers 202, but a bad version header on DELETE is refused first with 400. A POST to an
  // unknown session gets 404 even with an unknown version.
  const Refusal cases[] = {
      {"POST without a session, not initialize",
       "POST",
       {{"Accept", BOTH}, {"Content-Type", "application/json; charset=utf-8"}},
       LIST,
       422,
       "Unexpected message, expect initialize request"},
      {"notification without a session",
       "POST",
       {{"Accept", BOTH}, {"Content-Type", JSON}},
       INITIALIZED,
       422,
       "Unexpected message, expect initialize request"},
      {"unknown session, unknown version",
       "POST",
       {{"Accept", BOTH}, {"Content-Type", JSON}, {"Mcp-Session-Id", "nope"}, {"MCP-Protocol-Version", "1999-01-01"}},
       LIST,
       404,
       "Not Found: Session not found"},
      {"GET without a session",
       "GET",
       {{"Accept", "text/event-stream"}},
       "",
       400,
       "Bad Request: Session ID is required"},
      {"GET of an unknown session",
       "GET",
       {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", "nope"}},
       "",
       404,
       "Not Found: Session not found"},
      {"DELETE without a session", "DELETE", {}, "", 400, "Bad Request: Session ID is required"},
      {"DELETE of an unknown session", "DELETE", {{"Mcp-Session-Id", "nope"}}, "", 202, ""},
      {"DELETE with an unknown version",
       "DELETE",
       {{"Mcp-Session-Id", "nope"}, {"MCP-Protocol-Version", "2.0"}},
       "",
       400,
       "Bad Request: Unsupported MCP-Protocol-Version: 2.0"},
  };
  expect_refusals(s, cases);
}

TEST(StreamableHttp, ChecksTheProtocolVersionOfKnownSessions) {
  Service s;
  auto id = s.open_session();
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string version;
    int status;
    std::string body;
  };
  // The older 2024-11-05 version is still accepted. A future version or a truncated date is
  // refused, and a non-ASCII byte gets its own encoding message.
  const Case cases[] = {
      {"2025-11-25", 200, ""},
      {"2024-11-05", 200, ""},
      {"2026-01-01", 400, "Bad Request: Unsupported MCP-Protocol-Version: 2026-01-01"},
      {"2025-11-2", 400, "Bad Request: Unsupported MCP-Protocol-Version: 2025-11-2"},
      {"2025-11-25\x80", 400, "Bad Request: Invalid MCP-Protocol-Version header encoding"},
  };
  for (const auto& c : cases) {
    auto r = s.post(LIST, {{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", c.version}});
    ASSERT_TRUE(r) << c.version;
    EXPECT_EQ(r->status, c.status) << c.version;
    if (c.status != 200) expect_refusal(r, c.status, c.body, c.version);
  }
}

TEST(StreamableHttp, SessionLife) {
  Service s;
  // Initializes with a version other than the default to show that the answer echoes the client's
  // choice.
  auto init = s.post(init_body("2025-06-18"));
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200);
  EXPECT_EQ(init->header("content-type"), "text/event-stream");
  EXPECT_EQ(init->header("cache-control"), "no-cache");
  auto id = init->header("mcp-session-id").value_or("");
  // The id must have the textual form of a random (version 4) UUID: the 4 fixes the version digit
  // and 8, 9, a or b the variant digit.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  auto events = qm::test::sse_data(init->body);
  ASSERT_EQ(events.size(), 1u) << init->body;
  EXPECT_NE(events[0].find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << events[0];
  // The initialize answer's stream carries a `retry: 3000` field as well as its single data event.
  EXPECT_NE(init->body.find("retry: 3000"), std::string::npos) << init->body;

  auto notified = s.post(INITIALIZED, {{"Mcp-Session-Id", id}});
  ASSERT_TRUE(notified);
  EXPECT_EQ(notified->status, 202);
  EXPECT_EQ(notified->body, "");

  auto called = s.post(call(7, "whoami"), {{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2025-06-18"}});
  ASSERT_TRUE(called);
  EXPECT_EQ(qm::test::sse_data(called->body),
            std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"whoami"}],"isError":false}})"});

  auto deleted = s.send("DELETE", {{"Host", "localhost"}, {"Mcp-Session-Id", id}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 202);
  // After DELETE the id is unknown. Deleting it again still answers 202, and a fresh initialize
  // gets a different id.
  expect_refusal(s.post(LIST, {{"Mcp-Session-Id", id}}), 404, "Not Found: Session not found", "after DELETE");
  auto again = s.send("DELETE", {{"Host", "localhost"}, {"Mcp-Session-Id", id}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 202);

  auto second = s.open_session();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, id);
}

TEST(StreamableHttp, AnswersRequestsOfOneSessionEachOnItsOwnStream) {
  Service s;
  auto id = s.open_session();
  // More requests than the queue holds, the first held until every other
  // one has been answered: answered in turn, it would give up.
  answers_received = 0;
  std::vector<std::thread> clients;
  std::vector<std::optional<RawResponse>> answers(24);
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&, i] {
      // Request 0 (id 100) is the gate, waiting until all 23 other requests have been answered.
      // Every other request i calls tool "t<i>" with id 100+i, and each answer must carry its own
      // id and text.
      auto body = i == 0 ? call(100, "gate", R"({"until":23})") : call(100 + i, fmt::format("t{}", i));
      answers[i] = s.post(body, {{"Mcp-Session-Id", id}});
      // Counted only after the client has its answer, so the gate opens only when every plain
      // request has fully come back.
      if (i > 0) ++answers_received;
    });
    // Gives the gate request a 50 ms head start so it reaches the session before the others.
    if (i == 0) std::this_thread::sleep_for(50ms);
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(answers[i]) << "request " << i;
    auto data = qm::test::sse_data(answers[i]->body);
    ASSERT_EQ(data.size(), 1u) << i;
    EXPECT_NE(data[0].find(fmt::format(R"("id":{})", 100 + i)), std::string::npos) << data[0];
    EXPECT_NE(data[0].find(i == 0 ? "opened" : fmt::format("t{}", i)), std::string::npos) << data[0];
  }
}

TEST(StreamableHttp, ResumesAFinishedAnswerWithLastEventId) {
  // Finished answers stay resumable for 1 s, which the end of this test waits out.
  Service s(SessionLimits{.resumable = 1s});
  auto id = s.open_session();
  Headers session{{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2025-11-25"}};
  std::string priming_id;
  {
    // The client reads the priming event, then loses its connection.
    RawConnection c(s.served.port());
    Headers h{
        {"Host", "localhost"}, {"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
    h.insert(h.end(), session.begin(), session.end());
    // The 100 ms sleep keeps the answer pending after the priming event has been sent.
    c.send(build_request("POST", "/mcp", h, call(5, "sleep", R"({"ms":100})")));
    auto head = c.read_head();
    ASSERT_TRUE(head);
    auto first = c.read_chunk();
    ASSERT_TRUE(first);
    auto ids = qm::test::sse_ids(*first);
    ASSERT_EQ(ids.size(), 1u) << *first;
    // The priming event's id is the resume point, so a later GET with it replays everything after
    // it.
    priming_id = ids[0];
    EXPECT_NE(first->find("retry: 3000"), std::string::npos);
  }
  std::this_thread::sleep_for(300ms);  // the answer arrives meanwhile

  auto get = [&](std::string last) {
    Headers h{{"Host", "localhost"}, {"Accept", "text/event-stream"}, {"Last-Event-Id", last}};
    h.insert(h.end(), session.begin(), session.end());
    return s.send("GET", h);
  };
  auto resumed = get(priming_id);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 200);
  auto data = qm::test::sse_data(resumed->body);
  ASSERT_EQ(data.size(), 1u) << resumed->body;
  EXPECT_NE(data[0].find("slept"), std::string::npos);

  // Nothing after the answer itself; an id that was never issued; the
  // largest index, whose successor must not wrap round to the first event;
  // one whose time has run out: each an empty stream.
  auto answer_id = qm::test::sse_ids(resumed->body).back();
  // Event ids have the form "stream/index". The index 18446744073709551615 is 2^64−1, so adding 1
  // would wrap to 0 and replay from the first event.
  auto largest_index = answer_id.substr(0, answer_id.find('/')) + "/18446744073709551615";
  // "999/0" names a stream never opened, and "garbage" has no stream/index form; every case must
  // give an empty 200 stream.
  for (const auto& last : {answer_id, std::string("999/0"), largest_index, std::string("garbage")}) {
    auto r = get(last);
    ASSERT_TRUE(r) << last;
    EXPECT_EQ(r->status, 200) << last;
    EXPECT_TRUE(qm::test::sse_data(r->body).empty()) << last;
  }
  // 1100 ms is past the 1 s resumable window set above.
  std::this_thread::sleep_for(1100ms);
  s.post(INITIALIZED, {{"Mcp-Session-Id", id}});  // the session handles something: old events go
  auto late = get(priming_id);
  ASSERT_TRUE(late);
  EXPECT_TRUE(qm::test::sse_data(late->body).empty()) << late->body;
}

TEST(StreamableHttp, KeepsFinishedAnswersOnlyWithinTheByteBudget) {
  // Room for one tools/list answer (about 80 bytes), not for two.
  Service s(SessionLimits{.resumable_bytes = 120});
  auto id = s.open_session();
  Headers session{{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2025-11-25"}};
  std::vector<std::string> primed;
  for (int i = 0; i < 2; ++i) {
    auto r = s.post(LIST, session);
    ASSERT_TRUE(r);
    // Keeps each answer's first event id, its priming event, as the resume point.
    primed.push_back(qm::test::sse_ids(r->body).front());
  }
  s.post(INITIALIZED, session);  // the session handles something: the budget applies
  // Counts the data events replayed from `last`. 99 stands in for no response, so that case can
  // never match 0 or 1.
  auto resumed = [&](const std::string& last) {
    Headers h{{"Host", "localhost"}, {"Accept", "text/event-stream"}, {"Last-Event-Id", last}};
    h.insert(h.end(), session.begin(), session.end());
    auto r = s.send("GET", h);
    return r ? qm::test::sse_data(r->body).size() : 99u;
  };
  // The two answers exceed 120 bytes, so the older is dropped and the newer kept.
  EXPECT_EQ(resumed(primed[0]), 0u) << "the older answer is kept beyond the budget";
  EXPECT_EQ(resumed(primed[1]), 1u) << "the newest answer is dropped";
}

TEST(StreamableHttp, EndsIdleSessions) {
  using Clock = std::chrono::steady_clock;
  constexpr auto limit = 400ms;
  // A session unused for 400 ms may end.
  Service s(SessionLimits{.idle = limit});
  auto kept = s.open_session();
  auto idle = s.open_session();
  // A loaded machine can stretch a gap between uses past the limit, and the
  // session may then rightly end: only the gaps known to be shorter are
  // judged. `since` is no later than the server's last sight of the session.
  auto start = Clock::now();
  auto since = start;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(150ms);
    auto sent = Clock::now();
    auto r = s.post(LIST, {{"Mcp-Session-Id", kept}});
    ASSERT_TRUE(r);
    // Once the time since the last known sighting reaches the limit, the session may rightly have
    // ended, so later answers are no longer judged.
    if (Clock::now() - since >= limit) break;
    EXPECT_EQ(r->status, 200) << "a session in use ended after " << i;
    // The server saw this request no earlier than `sent`, so `since` stays a lower bound.
    since = sent;
  }
  // The idle session was last used during `open_session`, before `start`. By 900 ms it has been
  // idle for more than twice the 400 ms limit.
  std::this_thread::sleep_until(start + 900ms);
  expect_refusal(s.post(LIST, {{"Mcp-Session-Id", idle}}), 404, "Not Found: Session not found", "idle session");
}

TEST(StreamableHttp, GetStreamsKeepAliveAndEndAtShutdown) {
  // Keep-alive every 50 ms, so three chunks read with 2 s timeouts should include one.
  Service s({}, 50ms);
  auto id = s.open_session();
  RawConnection c(s.served.port());
  c.send(
      build_request("GET", "/mcp", {{"Host", "localhost"}, {"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}}));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  std::string seen;
  for (int i = 0; i < 3; ++i) seen += c.read_chunk(2s).value_or("");
  EXPECT_NE(seen.find(": keep-alive"), std::string::npos) << seen;

  // Cancelling the shared token must end the open GET stream.
  s.shutdown.cancel();
  // The stream ends: the last chunk comes, and nothing hangs.
  std::optional<std::string> chunk;
  // Reads until the empty terminating chunk or a failed read. The test expects "", which shows the
  // stream was closed properly rather than cut off.
  do {
    chunk = c.read_chunk(2s);
  } while (chunk && !chunk->empty());
  EXPECT_EQ(chunk, "");
}

// The same headers as `Service::post`, for requests sent on raw connections that are read piece by
// piece.
Headers post_headers(const Headers& extra) {
  Headers h{
      {"Host", "localhost"}, {"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// Waits up to five seconds for `done`.
bool eventually(const std::function<bool()>& done) {
  // 500 tries of 10 ms each gives about 5 s. `done` is checked once more after the loop, so
  // success on the final sleep still counts.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(StreamableHttp, ACancelledRequestsStreamEndsWithoutAnAnswer) {
  Service s;
  auto id = s.open_session();
  Headers session{{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2025-11-25"}};
  // String request ids let the cancellation name "slow". A 60 s sleep outlasts the test, so only
  // cancellation can end that stream.
  auto slow_call = [](std::string_view request_id, int ms) {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":"{}","method":"tools/call","params":{{"name":"sleep","arguments":{{"ms":{}}}}}}})",
        request_id, ms);
  };
  RawConnection cancelled(s.served.port());
  RawConnection answered(s.served.port());
  ASSERT_TRUE(cancelled.send(build_request("POST", "/mcp", post_headers(session), slow_call("slow", 60'000))));
  ASSERT_TRUE(answered.send(build_request("POST", "/mcp", post_headers(session), slow_call("quick", 300))));
  std::optional<RawResponse> head;
  // Both heads must arrive. `head` keeps the `answered` head, used below to read that body.
  for (auto* c : {&cancelled, &answered}) {
    head = c->read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
  }
  auto priming = cancelled.read_chunk();
  ASSERT_TRUE(priming);
  auto priming_id = qm::test::sse_ids(*priming).at(0);

  // The cancellation names only "slow" and, as a notification, is answered 202.
  auto notified =
      s.post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})", session);
  ASSERT_TRUE(notified);
  EXPECT_EQ(notified->status, 202);
  // The stream ends with nothing after its priming event.
  EXPECT_EQ(cancelled.read_chunk(), "");
  // Only the request named: the other is answered.
  auto other = answered.read_body(*head);
  ASSERT_TRUE(other);
  EXPECT_NE(other->find("slept"), std::string::npos) << *other;

  // The connection goes on; the session no longer holds the ended stream.
  ASSERT_TRUE(cancelled.send(build_request("POST", "/mcp", post_headers(session), LIST)));
  auto listed = cancelled.read_response();
  ASSERT_TRUE(listed);
  EXPECT_EQ(qm::test::sse_data(listed->body).size(), 1u) << listed->body;
  Headers resume{{"Host", "localhost"}, {"Accept", "text/event-stream"}, {"Last-Event-Id", priming_id}};
  resume.insert(resume.end(), session.begin(), session.end());
  auto resumed = s.send("GET", resume);
  ASSERT_TRUE(resumed);
  // Resuming from the cancelled stream's priming event replays nothing: the session kept no
  // finished answer for it.
  EXPECT_TRUE(qm::test::sse_data(resumed->body).empty()) << resumed->body;
}

TEST(StreamableHttp, EndsTheSessionIdleTheLongestWhenTheTableIsFull) {
  // The table holds at most two sessions.
  Service s(SessionLimits{.max_sessions = 2});
  auto older = s.open_session();
  auto idlest = s.open_session();
  // Using `older` after `idlest` was opened leaves `idlest` as the one idle longest.
  auto used = s.post(LIST, {{"Mcp-Session-Id", older}});
  ASSERT_TRUE(used);
  ASSERT_EQ(used->status, 200);

  // A third session must fit, and to make room `idlest` is ended instead of `older`.
  auto newest = s.open_session();
  ASSERT_FALSE(newest.empty());
  expect_refusal(s.post(LIST, {{"Mcp-Session-Id", idlest}}), 404, "Not Found: Session not found", "ended session");
  for (const auto& id : {older, newest}) {
    auto r = s.post(LIST, {{"Mcp-Session-Id", id}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << id;
  }
  // Two handlers remain once the ended session's handler is dropped. The count is polled rather
  // than read once.
  EXPECT_TRUE(eventually([&] { return s.live->load() == 2; })) << s.live->load() << " servers still held";
}

TEST(StreamableHttp, AnInitializeWhoseStreamIsResetLeavesNoSession) {
  namespace h2 = qm::test::h2;
  Service s;
  auto kept = s.open_session();
  // HEADERS for stream 1 without END_STREAM, then the initialize body with END_STREAM, then
  // RST_STREAM with code 8, all written in one go.
  const std::string reset_at_once =
      h2::request(1, "POST", "/mcp",
                  {{"accept", "application/json, text/event-stream"}, {"content-type", "application/json"}}, false) +
      h2::frame(h2::DATA, h2::END_STREAM, 1, init_body()) +
      h2::frame(h2::RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4));  // CANCEL
  std::vector<RawConnection> clients;
  // Three clients reset their initialize in the same way.
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(s.served.port());
    ASSERT_TRUE(clients.back().send(h2::preface() + reset_at_once));
  }
  // One handler is made per initialize, 4 in all. Only the previously opened session's handler may
  // stay held, so every reset initialize leaves nothing behind.
  EXPECT_TRUE(eventually([&] { return s.created->load() == 4 && s.live->load() == 1; }))
      << s.created->load() << " sessions made, " << s.live->load() << " still held";
  auto r = s.post(LIST, {{"Mcp-Session-Id", kept}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(AuthorityHost, SplitsHostFromPort) {
  struct Case {
    std::string_view authority;
    std::optional<std::string_view> host;
  };
  // The host comes back with the port removed and IPv6 brackets stripped; its letter case is kept,
  // and an empty port is allowed. An empty host, user info, a space, a second colon outside
  // brackets and an invalid IPv6 literal each give no host.
  const Case cases[] = {
      {"localhost", "localhost"},   {"LocalHost:80", "LocalHost"},
      {"[::1]:9", "::1"},           {"[::1]", "::1"},
      {"a.b-c_d~e", "a.b-c_d~e"},   {"host:", "host"},
      {"", std::nullopt},           {":80", std::nullopt},
      {"[]:80", std::nullopt},      {"[::1]x", std::nullopt},
      {"a b", std::nullopt},        {"user@host", std::nullopt},
      {"host:80:90", std::nullopt}, {"[v6:zz]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto host = authority_host(c.authority);
    EXPECT_EQ(host.has_value(), c.host.has_value()) << c.authority;
    if (host && c.host) {
      EXPECT_EQ(*host, *c.host) << c.authority;
    }
  }
}

}  // namespace
