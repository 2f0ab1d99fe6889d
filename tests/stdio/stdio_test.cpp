// The built binary serving MCP over stdin/stdout: handshake outcomes and
// exit statuses, and bad input that must get JSON-RPC errors, never a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/json/parse.hpp"
#include "src/stdio.hpp"
#include "tests/support/expired_login.hpp"
#include "tests/support/fake_forge.hpp"
#include "tests/support/posix_compat.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recorded.hpp"
#include "tests/support/temp_home.hpp"

namespace qm {
namespace {

using test::EnvChanges;
using namespace std::chrono_literals;

const std::string INIT =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
    "\n";
const std::string INITIALIZED = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                "\n";
const std::string PARSE_ERROR = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

std::string call(int id, std::string_view tool, std::string_view args = "{}") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id,
                     tool, args) +
         "\n";
}

std::string cancel(int id) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{}}}}})", id) +
         "\n";
}

std::string ping(int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id) + "\n"; }

std::string pong(int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id); }

// The id of an answer line, or -1.
int answer_id(const std::string& line) {
  auto v = json::parse(line);
  const json::Value* id = v ? v->find("id") : nullptr;
  std::int64_t n = -1;
  if (id == nullptr || !id->get_i64(n)) return -1;
  return static_cast<int>(n);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Stdio : public ::testing::Test {
 protected:
  EnvChanges env(const std::string& forge = "http://127.0.0.1:9/") const {
    EnvChanges env;
    for (const auto& [k, v] : home_.env()) env[k] = v;
    env["MCP_TRANSPORT"] = std::nullopt;
    env["QUILLMERE_LOG"] = std::nullopt;
    env["NO_COLOR"] = "1";
    env["FORGEJO_HOST"] = forge;
    return env;
  }

  test::Outcome serve(const std::string& input, EnvChanges changes = {}, std::chrono::milliseconds timeout = 10s) {
    EnvChanges e = env();
    for (auto& [k, v] : changes) e[k] = v;
    test::Outcome r = test::run(test::binary(), {.args = {"serve"}, .env = e}, input, timeout);
    EXPECT_FALSE(r.timed_out);
    // Standard output carries JSON-RPC lines and nothing else.
    for (const std::string& line : lines(r.out)) {
      auto v = json::parse(line);
      EXPECT_TRUE(v && v->find("jsonrpc") && *v->find("jsonrpc") == json::Value("2.0")) << line;
    }
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n');
    return r;
  }

  test::TempHome home_;
};

TEST_F(Stdio, HandshakeOutcomes) {
  const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string report;  // the start of the error report's message, if any
    std::size_t answers;
  };
  const Case cases[] = {
      {"input closed at once", "", 1, "Error: connection closed: initialize request\n", 0},
      {"notification first", INITIALIZED, 1, "Error: expect initialized request, but received: ", 0},
      {"ping first", ping + "\n" + INIT, 0, "", 2},
      {"end after the handshake", INIT + INITIALIZED, 0, "", 1},
      {"CR before LF", INIT.substr(0, INIT.size() - 1) + "\r\n" + ping + "\r\n", 0, "", 2},
      {"last line without LF", INIT + ping, 0, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Outcome r = serve(c.input);
    EXPECT_EQ(r.exit.code, c.status);
    EXPECT_NE(r.err.find(" INFO quillmere: starting quillmere on stdio host=http://127.0.0.1:9/"), std::string::npos)
        << r.err;
    if (c.report.empty()) {
      EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    }
    EXPECT_EQ(lines(r.out).size(), c.answers) << r.out;
  }
}

TEST_F(Stdio, BadInputGetsErrorsAndServingGoesOn) {
  const std::string big(4 << 20, 'a');
  struct Case {
    const char* name;
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {"plain text", "hello", PARSE_ERROR},
      {"empty line", "", PARSE_ERROR},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\xfeng\"}", PARSE_ERROR},
      {"NUL byte", std::string(R"({"jsonrpc":"2.0","id":1,)") + '\0' + R"("method":"ping"})", PARSE_ERROR},
      {"deep nesting", std::string(100000, '['), PARSE_ERROR},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", PARSE_ERROR},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", PARSE_ERROR},
      {"a line of megabytes", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" + big + "\"}}",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"name of the wrong type", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"tools/call"}})"},
      {"params of the wrong type", R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":"x"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"tools/list"}})"},
      {"unknown tool", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Whoami"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"tool not found"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Outcome r =
        serve(INIT + INITIALIZED + c.line + "\n" + R"({"jsonrpc":"2.0","id":"next","method":"ping"})" + "\n");
    EXPECT_EQ(r.exit.code, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out.substr(0, 2000);
    // Requests run at the same time, so the ping may be answered first.
    EXPECT_THAT(std::vector<std::string>(out.begin() + 1, out.end()),
                ::testing::UnorderedElementsAre(c.answer, R"({"jsonrpc":"2.0","id":"next","result":{}})"));
  }
}

// keys.json and client_ids below a profile folder named beyond ASCII, also
// beyond any single-byte code page: the login is read, its expired token
// refreshed with the client id found there, and the store written back.
TEST(StdioProfile, LoginsBelowAFolderNamedBeyondAsciiAreRefreshedAndSaved) {
  test::FakeForge forge;
  forge.set_routes(R"([{"path": "/api/v1/user", "body_json": {"login": "me", "avatar_url": null, "created": null,
      "html_url": null, "last_login": null}},
    {"path": "/login/oauth/access_token", "method": "POST", "body_json": {"access_token": "new-access",
      "refresh_token": "new-refresh", "token_type": "bearer", "expires_in": 3600}}])");
  const std::string key = fmt::format("127.0.0.1:{}", forge.port());
  for (const char* name : {"J\u00fcrgen", "\u0395\u03bb\u03ad\u03bd\u03b7", "\u592a\u90ce"}) {
    SCOPED_TRACE(name);
    forge.clear_requests();
    test::TempHome home(name);
    home.write_keys(fmt::format(R"({{"hosts": {{"{}": {{"type": "OAuth", "name": "me", "token": "old-access",
      "refresh_token": "old-refresh", "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}}}}}})",
                                key));
    home.write_client_ids(key + " client-1\n");
    EnvChanges env = home.env();
    env["MCP_TRANSPORT"] = std::nullopt;
    env["QUILLMERE_LOG"] = std::nullopt;
    env["FORGEJO_HOST"] = forge.url();
    test::Outcome r =
        test::run(test::binary(), {.args = {"serve"}, .env = env}, INIT + INITIALIZED + call(1, "whoami"));
    EXPECT_EQ(r.exit.code, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out << r.err;
    EXPECT_NE(out[1].find(R"("id":1,"result")"), std::string::npos) << out[1];

    auto seen = test::recorded_requests(forge);
    ASSERT_EQ(seen.size(), 2u) << r.err;
    EXPECT_NE(seen[0].body.find(R"("client_id":"client-1")"), std::string::npos) << seen[0].body;
    EXPECT_EQ(seen[1].header("authorization"), "token new-access");
    auto saved = home.read_keys().value_or("");
    EXPECT_NE(saved.find(R"("refresh_token": "new-refresh")"), std::string::npos) << saved;
    // Nothing but the store and its lock file is left in its folder: the
    // temporary file was renamed.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(home.keys_path().parent_path()))
      left.push_back(test::utf8(entry.path().filename()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"keys.json", "keys.json.lock"}));
  }
}

TEST_F(Stdio, FrameworkEventsAreLogged) {
  test::Outcome r = serve(INIT + INITIALIZED + "hello\n", {{"QUILLMERE_LOG", "debug"}});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_NE(r.err.find(" INFO mcp: client initialized\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("DEBUG mcp: Parse error on incoming message: "), std::string::npos) << r.err;
}

TEST_F(Stdio, CallsRunConcurrentlyAndACancelledOneGetsNoAnswer) {
  test::FakeForge forge;
  forge.set_routes(R"([
    {"path": "/api/v1/user", "status": 401, "body_json": {"message": "who?"}},
    {"path": "/api/v1/repos/o/slow", "status": 404, "body_json": {}, "delay_ms": 400},
    {"path": "/api/v1/repos/o/stuck", "status": 404, "body_json": {}, "delay_ms": 5000}])");
  auto server = test::Process::start(test::binary(), {.args = {"serve"}, .env = env(forge.url())});
  ASSERT_TRUE(server.write_stdin(INIT + INITIALIZED + call(1, "get_repo", R"({"owner":"o","repo":"slow"})") +
                                 call(2, "whoami", "{}")));
  ASSERT_TRUE(server.read_stdout_line());  // the initialize answer
  // The fast call overtakes the slow one sent before it.
  EXPECT_EQ(server.read_stdout_line(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"unauthorized: who?"}})");
  EXPECT_EQ(server.read_stdout_line(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"not found"}})");

  ASSERT_TRUE(server.write_stdin(call(3, "get_repo", R"({"owner":"o","repo":"stuck"})")));
  ASSERT_TRUE(server.write_stdin(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})"
                                 "\n"
                                 R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
                                 "\n"));
  EXPECT_EQ(server.read_stdout_line(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  // The abandoned call holds nothing up: the end of input ends the process.
  server.close_stdin();
  auto exit = server.wait(3s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << server.stderr_text();
  EXPECT_EQ(server.stdout_text().find("\"id\":3"), std::string::npos) << server.stdout_text();
}

// Clients write their requests and close standard input while they read on:
// the answers still coming are written. A call whose forge sent half an
// answer and went silent is given up after a grace period, and the process
// ends as usual.
TEST_F(Stdio, EndOfInputWritesTheAnswersStillComingAndGivesUpOnAStalledForge) {
  test::FakeForge forge;
  forge.set_routes(R"([
    {"path": "/api/v1/user", "body_json": {"login": "me", "avatar_url": null}, "stall": 10},
    {"path": "/api/v1/repos/o/slow", "status": 404, "body_json": {}, "delay_ms": 300}])");
  test::Outcome r =
      serve(INIT + INITIALIZED + call(1, "whoami") + call(2, "get_repo", R"({"owner":"o","repo":"slow"})") + ping(3),
            {{"FORGEJO_HOST", forge.url()}}, 60s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_THAT(std::vector<std::string>(out.begin() + 1, out.end()),
              ::testing::UnorderedElementsAre(
                  R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"not found"}})", pong(3)));
}

// The forge may already have replaced the refresh token when the call that
// asked for the refresh is cancelled and the input ends: the new tokens
// still reach keys.json before the process exits.
TEST_F(Stdio, EndOfInputWaitsForTheSaveOfARefreshUnderWay) {
  test::FakeForge forge;
  forge.set_routes("[" + test::refresh_route(1000) + "]");
  test::store_expired_login(home_, forge);
  auto server = test::Process::start(test::binary(), {.args = {"serve"}, .env = env(forge.url())});
  ASSERT_TRUE(server.write_stdin(INIT + INITIALIZED + call(1, "whoami")));
  ASSERT_TRUE(server.read_stdout_line());  // the initialize answer
  ASSERT_TRUE(test::wait_for_refresh(forge)) << server.stderr_text();
  ASSERT_TRUE(server.write_stdin(cancel(1) + ping(2)));
  EXPECT_EQ(server.read_stdout_line(), pong(2));
  server.close_stdin();
  auto exit = server.wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << server.stderr_text();
  EXPECT_EQ(server.stdout_text().find(R"("id":1,)"), std::string::npos) << server.stdout_text();
  auto keys = home_.read_keys();
  ASSERT_TRUE(keys);
  EXPECT_NE(keys->find(R"("refresh_token": "new-refresh")"), std::string::npos) << *keys;
}

#ifndef _WIN32
// keys.json as a FIFO holds the call in its read of the file until the test
// opens the other end, so the cancellation surely comes while the read is
// under way on the blocking pool.
TEST_F(Stdio, ACallCancelledWhileReadingTheKeysFileEndsNothing) {
  const std::filesystem::path fifo = home_.keys_path();
  std::filesystem::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "the read then finishes" : "the read never finishes");
    auto server = test::Process::start(test::binary(), {.args = {"serve"}, .env = env()});
    ASSERT_TRUE(server.write_stdin(INIT + INITIALIZED + call(1, "whoami")));
    ASSERT_TRUE(server.read_stdout_line());  // the initialize answer
    // Opening the writing end without blocking works once a reader waits.
    int writer = -1;
    for (int i = 0; i < 1000 && writer < 0; ++i) {
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(writer, 0) << "the call never opened keys.json";
    ASSERT_TRUE(server.write_stdin(cancel(1) + ping(2)));
    EXPECT_EQ(server.read_stdout_line(), pong(2));
    if (release) {
      const std::string keys = R"({"hosts":{}})";
      EXPECT_EQ(::write(writer, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
      ::close(writer);
    }
    ASSERT_TRUE(server.write_stdin(ping(3)));
    EXPECT_EQ(server.read_stdout_line(), pong(3));
    server.close_stdin();
    auto exit = server.wait(10s);
    if (!release) ::close(writer);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << server.stderr_text();
    EXPECT_EQ(server.stdout_text().find(R"("id":1,)"), std::string::npos) << server.stdout_text();
  }
}
#endif  // a FIFO is a POSIX kind of file

#ifndef _WIN32
// keys.json as a FIFO stands in for a file on a network mount that hangs:
// every call waits in its open of the file. More of them than the blocking
// pool has threads must leave what needs no file answered. (Windows keeps
// its named pipes out of the file system, so there is nothing to stand in.)
TEST_F(Stdio, CallsHungOnTheKeysFileLeaveTheRestAnswered) {
  const std::filesystem::path fifo = home_.keys_path();
  std::filesystem::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // The pool has twice as many threads as processors, at least 8.
  const int calls = 2 * static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 8;
  const std::string tools_list = R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})"
                                 "\n";
  for (const bool comes_back : {false, true}) {
    SCOPED_TRACE(comes_back ? "keys.json then comes back" : "the calls are cancelled");
    auto server = test::Process::start(test::binary(), {.args = {"serve"}, .env = env()});
    std::string input = INIT + INITIALIZED;
    for (int id = 1; id <= calls; ++id) input += call(id, "whoami");
    ASSERT_TRUE(server.write_stdin(input));
    ASSERT_TRUE(server.read_stdout_line());  // the initialize answer
    ASSERT_TRUE(server.write_stdin(tools_list + cancel(1) + ping(calls + 1)));
    auto listed = server.read_stdout_line();
    ASSERT_TRUE(listed) << "tools/list unanswered";
    EXPECT_THAT(*listed, testing::StartsWith(R"({"jsonrpc":"2.0","id":0,"result":{"tools":)"));
    EXPECT_EQ(server.read_stdout_line(), pong(calls + 1));

    if (!comes_back) {
      std::string cancels;
      for (int id = 2; id <= calls; ++id) cancels += cancel(id);
      ASSERT_TRUE(server.write_stdin(cancels + ping(calls + 2)));
      EXPECT_EQ(server.read_stdout_line(), pong(calls + 2));
      server.close_stdin();
      auto exit = server.wait(10s);
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->code, 0) << server.stderr_text();
      for (const std::string& line : lines(server.stdout_text()))
        EXPECT_FALSE(answer_id(line) >= 1 && answer_id(line) <= calls) << line;
      continue;
    }
    // A plain keys.json in its place for the calls still queued; each open
    // of the FIFO already under way is let through to an empty file.
    const std::filesystem::path hung = fifo.string() + ".hung";
    std::filesystem::rename(fifo, hung);
    home_.write_keys(R"({"hosts":{}})");
    std::set<int> owed;
    for (int id = 2; id <= calls; ++id) owed.insert(id);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!owed.empty() && std::chrono::steady_clock::now() < deadline) {
      if (int writer = ::open(hung.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
      if (auto line = server.read_stdout_line(50ms)) owed.erase(answer_id(*line));
    }
    EXPECT_TRUE(owed.empty()) << owed.size() << " calls unanswered";
    server.close_stdin();
    auto exit = server.wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << server.stderr_text();
    EXPECT_EQ(server.stdout_text().find(R"("id":1,)"), std::string::npos) << server.stdout_text();
  }
}
#endif

// Clients cancel every request that times out: hundreds of calls, every
// other one cancelled right after it is sent, land in every phase of a call
// (reading keys.json, waiting on the forge, writing the answer). The others
// are all answered, and the process goes on and ends as usual.
TEST_F(Stdio, CancelStormLeavesTheOtherCallsAndTheProcessWhole) {
  test::FakeForge forge;
  forge.set_routes(R"([
    {"path": "/api/v1/user", "status": 401, "body_json": {"message": "who?"}},
    {"path": "/api/v1/repos/o/slow", "status": 404, "body_json": {}, "delay_ms": 20}])");
  constexpr int CALLS = 300;
  for (int process = 0; process < 2; ++process) {
    SCOPED_TRACE(process);
    auto server = test::Process::start(test::binary(), {.args = {"serve"}, .env = env(forge.url())});
    std::string input = INIT + INITIALIZED;
    std::map<int, std::string> owed;  // the answers that must come, by id
    for (int id = 1; id <= CALLS; ++id) {
      const bool slow = id % 3 == 0;
      input += slow ? call(id, "get_repo", R"({"owner":"o","repo":"slow"})") : call(id, "whoami");
      if (id % 2 == 1) {
        input += cancel(id);
      } else {
        owed[id] = fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32603,"message":"{}"}}}})", id,
                               slow ? "not found" : "unauthorized: who?");
      }
    }
    input += ping(CALLS + 1);
    owed[CALLS + 1] = pong(CALLS + 1);
    ASSERT_TRUE(server.write_stdin(input, 30s));
    ASSERT_TRUE(server.read_stdout_line());  // the initialize answer
    while (!owed.empty()) {
      auto line = server.read_stdout_line(30s);
      ASSERT_TRUE(line) << owed.size() << " answers missing; " << server.stderr_text().substr(0, 4000);
      const int id = answer_id(*line);
      if (id % 2 == 1 && id <= CALLS) continue;  // a cancelled call that ended first
      ASSERT_TRUE(owed.contains(id)) << *line;
      EXPECT_EQ(*line, owed[id]);
      owed.erase(id);
    }
    ASSERT_TRUE(server.write_stdin(ping(0)));
    EXPECT_EQ(server.read_stdout_line(), pong(0));
    server.close_stdin();
    auto exit = server.wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << server.stderr_text().substr(0, 4000);
  }
}

TEST(TransportChoice, OnlyHttpInAnyCaseSelectsHttp) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},    {"stdio", false}, {"https", false}, {" http", false},
      {"http ", false},      {"htt", false}, {"http", true},   {"HTTP", true},   {"Http", true},
  };
  for (const auto& [value, selected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    if (value) {
      setenv("MCP_TRANSPORT", value->c_str(), 1);
    } else {
      unsetenv("MCP_TRANSPORT");
    }
    EXPECT_EQ(http_transport_selected(), selected);
  }
  unsetenv("MCP_TRANSPORT");
}

}  // namespace
}  // namespace qm
