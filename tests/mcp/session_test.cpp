// The session over a memory transport: handshake paths, the framework's
// answers, concurrency of requests and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "lib/json/parse.hpp"
#include "lib/mcp/session.hpp"
#include "lib/runtime/runtime.hpp"
#include "tests/mcp/memory_transport.hpp"

namespace qm::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::MemoryTransport;

// Built once on first call and shared by every test, so all sessions run on the same runtime.
runtime::Runtime& rt() {
  static std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::build());
  return *runtime;
}

// Tools: "slow" answers its "tag" after "ms" milliseconds; "forever" waits
// until it is cancelled.
class TestHandler : public ServerHandler {
 public:
  // Counts the forever calls whose wait ended in an exception, that is, cancellations. It is
  // atomic because tests read it from their own thread while the call runs on the runtime.
  std::atomic<int> cancelled{0};

  // The capabilities and server info set here are what INIT_ANSWER expects word for word.
  InitializeResult initialize(const json::Value&, const RequestContext&) override {
    InitializeResult r;
    r.capabilities = json::Object{{"tools", json::Value(json::Object{})}};
    r.server_info = {"test", "1"};
    return r;
  }

  // Only these two names count as tools, and every other name gets nullopt. In FrameworkAnswers
  // this is why a task request for "slow" is refused with -32602, while one for "nope" gets
  // -32603.
  std::optional<Tool> get_tool(std::string_view name) const override {
    if (name != "slow" && name != "forever") return std::nullopt;
    return Tool{std::string(name), "", nullptr};
  }

  // The timer uses the coroutine's own executor, so cancelling the coroutine interrupts the wait
  // instead of leaving it to run out.
  asio::awaitable<Answer<CallToolResult>> call_tool(CallToolParams params, RequestContext) override {
    const json::Object args = params.arguments.value_or(json::Object{});
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (params.name == "forever") {
      timer.expires_after(1h);
      // Whatever the wait throws is counted and rethrown, so a cancelled call ends without
      // producing a result.
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (...) {
        ++cancelled;
        throw;
      }
      co_return CallToolResult{"woke up", false};
    }
    if (params.name != "slow") co_return std::unexpected(ErrorData::invalid_params("tool not found"));
    std::int64_t ms = 0;
    // With no "ms" argument, at() throws. FrameworkAnswers expects that exception back as an
    // internal error carrying its message.
    args.at("ms").get_i64(ms);
    timer.expires_after(std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
    co_return CallToolResult{args.at("tag").as_string(), false};
  }
};

// INIT is a complete initialize request with id 0, and INIT_ANSWER is the exact line the session
// writes for it with TestHandler.
const std::string INIT =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
const std::string INIT_ANSWER =
    R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"test","version":"1"}}})";
const std::string INITIALIZED = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// args is inserted verbatim, so it must already be JSON text, while doubled braces are literal
// braces for fmt. For example, call(2, "slow", "{}") gives
// {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow","arguments":{}}}.
std::string call(int id, std::string_view name, std::string_view args) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id,
                     name, args);
}

// text_answer is the exact line a successful tool result with one text item is written as; text is
// not escaped.
std::string text_answer(int id, std::string_view text) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"result":{{"content":[{{"type":"text","text":"{}"}}],"isError":false}}}})", id,
      text);
}

// Runs a session on its own thread for as long as the object lives. The test thread keeps the same
// transport and handler, so it can feed input and inspect output while the session runs.
struct Running {
  std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>();
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::future<Result<void>> done;

  explicit Running(SessionOptions options = {}) {
    done = std::async(std::launch::async, [t = transport, h = handler, options] {
      // The lambda has no captures and takes everything by value, so the coroutine frame owns its
      // own copies of the pointers and options. It does not refer to the outer lambda's captures,
      // which could be gone while the coroutine is suspended.
      return rt().block_on([](auto tr, auto ha, SessionOptions o) -> asio::awaitable<Result<void>> {
        Session session(tr, ha, o);
        co_return co_await session.run();
      }(t, h, options));
    });
  }

  // Closing the input is what lets run() return. A session still running after 10 s aborts the
  // process, because the future returned by std::async would otherwise block forever in its
  // destructor.
  Result<void> finish() {
    transport->close_input();
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "session did not end";
      std::abort();
    }
    return done.get();
  }
};

// Feeds all lines, closes the input and gives the session's end and output.
std::pair<Result<void>, std::vector<std::string>> run_lines(const std::vector<std::string>& lines) {
  Running s;
  for (const auto& l : lines) s.transport->feed(l);
  Result<void> end = s.finish();
  return {std::move(end), s.transport->output()};
}

// Covers what can happen before initialize. Pings are answered and unparsable lines get a parse
// error. End of input is a failure, and any other first message also ends the session with a
// failure.
TEST(SessionHandshake, Paths) {
  const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
  const std::string pong = R"({"jsonrpc":"2.0","id":"p","result":{}})";
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::optional<std::string> failure;  // nothing: the session ends normally
    std::vector<std::string> output;
  };
  // A failure quotes the offending message as written again by the session, which is why the
  // params of "initialize without clientInfo" show capabilities before protocolVersion.
  const Case cases[] = {
      {"input ends at once", {}, "connection closed: initialize request", {}},
      {"ping then end", {ping}, "connection closed: initialize request", {pong}},
      {"ping first", {ping, INIT}, std::nullopt, {pong, INIT_ANSWER}},
      {"garbage first", {"hello", INIT}, std::nullopt, {parse_error, INIT_ANSWER}},
      {"notification first",
       {INITIALIZED},
       "expect initialized request, but received: notification "
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {}},
      {"other request first",
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
       R"(expect initialized request, but received: request {"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {}},
      {"initialize without clientInfo",
       {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1","capabilities":{}}})"},
       R"(expect initialized request, but received: request {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"protocolVersion":"1"}})",
       {}},
      {"ping with array params",
       {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})"},
       R"(expect initialized request, but received: request {"jsonrpc":"2.0","id":1,"method":"ping","params":[]})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [end, output] = run_lines(c.input);
    if (c.failure) {
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().message(), *c.failure);
    } else {
      EXPECT_TRUE(end) << end.error().message();
    }
    EXPECT_EQ(output, c.output);
  }
}

// The read error's own text does not appear: before initialize, a failed read ends the session
// exactly like closed input.
TEST(SessionHandshake, ReadFailureEndsLikeClosedInput) {
  Running s;
  s.transport->fail_reads("Input/output error (os error 5)");
  Result<void> end = s.finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "connection closed: initialize request");
}

// Before initialize, a failed write ends the session, and the message names which answer could not
// be sent.
TEST(SessionHandshake, WriteFailures) {
  struct Case {
    std::string first;
    std::string failure;
  };
  const Case cases[] = {
      {INIT, "Send message error Broken pipe, when sending initialize response"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "Send message error Broken pipe, when sending pre-init ping response"},
  };
  for (const Case& c : cases) {
    Running s;
    s.transport->fail_writes("Broken pipe");
    s.transport->feed(c.first);
    Result<void> end = s.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), c.failure);
  }
}

// Versions are compared as strings. A request above the newest supported version is answered with
// the newest, and any other request is echoed unchanged, even an unknown one like "1.0". Appending
// "x" to the newest sorts after it, so the newest comes back.
TEST(SessionHandshake, ProtocolVersion) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-11-05", "2024-11-05"},
      {"2025-03-26", "2025-03-26"},
      {"2025-11-25", "2025-11-25"},
      {"2026-01-01", "2025-11-25"},
      {"2025-11-25x", "2025-11-25"},  // a proper prefix sorts first
      {"2025-11-2", "2025-11-2"},
      {"1.0", "1.0"},
      {"", ""},
  };
  for (const auto& [requested, answered] : cases) {
    SCOPED_TRACE(requested);
    const std::string init = fmt::format(
        R"({{"jsonrpc":"2.0","id":0,"method":"initialize","params":{{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"c","version":"1"}}}}}})",
        requested);
    auto [end, output] = run_lines({init});
    ASSERT_TRUE(end);
    ASSERT_EQ(output.size(), 1u);
    auto answer = json::parse(output[0]);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->find("result")->find("protocolVersion")->as_string(), answered);
  }
}

// Methods the handler leaves alone get framework answers: ping gets an empty result and the list
// methods get empty lists. Unknown methods, and known ones whose params don't fit (no tool name,
// arguments or params of the wrong JSON type), are answered with -32601 and the method name as
// message.
TEST(SessionServing, FrameworkAnswers) {
  struct Case {
    std::string request;
    std::string answer;
  };
  // Some cases show other behaviour. Null arguments reach the handler as an empty object, so its
  // thrown exception comes back as -32603 "request failed: " plus the exception text. A repeated
  // initialize is answered with the newest version, whatever was requested. A jsonrpc of "1.0" or
  // a fractional id counts as a parse error with a null id.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"prompts/list","params":{"cursor":"x"}})",
       R"({"jsonrpc":"2.0","id":"abc","result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"completion/complete","params":{"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"a","value":"b"}}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"completion":{"values":[]}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"x"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"prompts/get"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tasks/list"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"tasks/list"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"no/such"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"no/such"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"tools/call"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"slow","arguments":[]}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"tools/call"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"slow","arguments":"x"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"tools/call"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/list","params":[]})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"tools/list"}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"completion/complete","params":{}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"completion/complete"}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"slow","task":{}}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"Tool does not support task-based invocation"}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"nope","task":{}}})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32603,"message":"Task processing not implemented"}})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32602,"message":"tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"slow","arguments":null,"task":null}})",
       R"({"jsonrpc":"2.0","id":15,"error":{"code":-32603,"message":"request failed: map::at"}})"},
      {R"({"jsonrpc":"2.0","id":16,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       R"({"jsonrpc":"2.0","id":16,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"test","version":"1"}}})"},
      {"{not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // A ping after each case shows the session goes on.
    auto [end, output] = run_lines({INIT, INITIALIZED, c.request, R"({"jsonrpc":"2.0","id":"after","method":"ping"})"});
    ASSERT_TRUE(end);
    // Requests run at the same time, so the ping may be answered first.
    ASSERT_EQ(output.size(), 3u);
    // The first line is always INIT_ANSWER, since the request only follows the handshake.
    EXPECT_THAT(std::vector<std::string>(output.begin() + 1, output.end()),
                ::testing::UnorderedElementsAre(c.answer, R"({"jsonrpc":"2.0","id":"after","result":{}})"));
  }
}

// Notifications, and results or errors sent by the client, are consumed silently: the only line
// written is the initialize answer.
TEST(SessionServing, NotificationsAndClientAnswersGetNoAnswer) {
  auto [end, output] = run_lines({INIT, INITIALIZED, R"({"jsonrpc":"2.0","method":"notifications/progress"})",
                                  R"({"jsonrpc":"2.0","id":9,"result":{}})",
                                  R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})"});
  ASSERT_TRUE(end);
  EXPECT_EQ(output, std::vector<std::string>{INIT_ANSWER});
}

TEST(SessionServing, AnswersInCompletionOrder) {
  Running s;
  s.transport->feed(INIT);
  s.transport->feed(INITIALIZED);
  s.transport->feed(call(1, "slow", R"({"ms":600,"tag":"first sent"})"));
  s.transport->feed(call(2, "slow", R"({"ms":100,"tag":"second sent"})"));
  s.transport->feed(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  ASSERT_TRUE(s.finish());
  const std::vector<std::string> out = s.transport->output();
  ASSERT_EQ(out.size(), 4u);
  const auto position = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) - out.begin(); };
  const auto first = position(text_answer(1, "first sent"));
  // Each answer is one whole message; the slow call holds up neither the
  // call nor the ping sent after it.
  EXPECT_EQ(out[0], INIT_ANSWER);
  // The 600 ms call is written last, after the 100 ms call and the ping that were read after it.
  EXPECT_EQ(first, 3);
  EXPECT_LT(position(text_answer(2, "second sent")), first);
  EXPECT_LT(position(R"({"jsonrpc":"2.0","id":3,"result":{}})"), first);
}

TEST(SessionServing, CancelledCallGetsNoAnswer) {
  Running s;
  s.transport->feed(INIT);
  s.transport->feed(call(7, "forever", "{}"));
  s.transport->feed(call(8, "slow", R"({"ms":1,"tag":"other"})"));
  // Waiting for the answers to initialize and call 8 ensures both calls were read before any
  // cancellation arrives.
  ASSERT_EQ(s.transport->wait_for_output(2).size(), 2u);
  // A cancellation naming another id (the string "7") touches nothing.
  s.transport->feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})");
  s.transport->feed(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  // The answer to ping 9 shows the notification before it has been read. The string "7" does not
  // match the numeric id 7, so nothing was cancelled.
  ASSERT_EQ(s.transport->wait_for_output(3).size(), 3u);
  EXPECT_EQ(s.handler->cancelled, 0);
  // The numeric id matches call 7, and the ping after it again marks when the notification has
  // been read.
  s.transport->feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"x"}})");
  s.transport->feed(R"({"jsonrpc":"2.0","id":10,"method":"ping"})");
  s.transport->wait_for_output(4);
  // The call stops where it waits, and the session then ends at once.
  ASSERT_TRUE(s.finish());
  // The counter is polled for at most 500 × 10 ms = 5 s, since the handler's catch block runs on
  // the runtime thread.
  for (int i = 0; i < 500 && s.handler->cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.handler->cancelled, 1);
  const std::vector<std::string> expected{INIT_ANSWER, text_answer(8, "other"),
                                          R"({"jsonrpc":"2.0","id":9,"result":{}})",
                                          R"({"jsonrpc":"2.0","id":10,"result":{}})"};
  // Call 7 never gets an answer, and the remaining lines appear in the order they were produced.
  EXPECT_EQ(s.transport->output(), expected);
}

TEST(SessionServing, EndOfInputWithRequestInProgress) {
  {
    Running s;  // by default the answer is still written
    s.transport->feed(INIT);
    s.transport->feed(call(1, "slow", R"({"ms":50,"tag":"late"})"));
    // finish() returns only after the 50 ms call's answer has been written, since pending requests
    // are finished on close by default.
    ASSERT_TRUE(s.finish());
    EXPECT_EQ(s.transport->output(), (std::vector<std::string>{INIT_ANSWER, text_answer(1, "late")}));
  }
  {
    // With finish_pending_on_close off, closing the input ends the session without waiting for the
    // forever call, and only INIT_ANSWER is written.
    Running s(SessionOptions{.finish_pending_on_close = false});
    s.transport->feed(INIT);
    s.transport->feed(call(1, "forever", "{}"));
    s.transport->wait_for_output(1);
    ASSERT_TRUE(s.finish());
    EXPECT_EQ(s.transport->output(), std::vector<std::string>{INIT_ANSWER});
  }
  {
    // What ends within the grace period is written; what is still running
    // after it is cancelled, and the session ends.
    Running s(SessionOptions{.close_grace = 2s});
    s.transport->feed(INIT);
    s.transport->feed(call(1, "forever", "{}"));
    s.transport->feed(call(2, "slow", R"({"ms":50,"tag":"late"})"));
    ASSERT_TRUE(s.finish());
    EXPECT_EQ(s.transport->output(), (std::vector<std::string>{INIT_ANSWER, text_answer(2, "late")}));
    // After the 2 s grace period, the forever call is cancelled, which the counter shows once the
    // handler's catch block has run.
    for (int i = 0; i < 500 && s.handler->cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.handler->cancelled, 1);
  }
}

TEST(SessionServing, ReadOrWriteFailureEndsSession) {
  {
    Running s;
    s.transport->feed(INIT);
    s.transport->wait_for_output(1);
    s.transport->fail_reads("Input/output error (os error 5)");
    // After the handshake, a failed read still ends the session, but run() reports success instead
    // of a failure.
    EXPECT_TRUE(s.finish());
  }
  {
    Running s;
    s.transport->feed(INIT);
    s.transport->wait_for_output(1);
    s.transport->fail_writes("Broken pipe");
    s.transport->feed(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // The session ends although the input stays open.
    ASSERT_EQ(s.done.wait_for(5s), std::future_status::ready);
    // A failed write after the handshake also ends the session with success.
    EXPECT_TRUE(s.finish());
  }
}

}  // namespace
}  // namespace qm::mcp
