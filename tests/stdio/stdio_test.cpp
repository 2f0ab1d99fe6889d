// The built binary serving MCP over stdin/stdout: handshake outcomes and
// exit statuses, and bad input that must get JSON-RPC errors, never a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "lib/json/parse.hpp"
#include "src/stdio.hpp"
#include "tests/support/fake_forge.hpp"
#include "tests/support/process.hpp"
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

  test::Outcome serve(const std::string& input, EnvChanges changes = {}) {
    EnvChanges e = env();
    for (auto& [k, v] : changes) e[k] = v;
    test::Outcome r = test::run(test::binary(), {.args = {"serve"}, .env = e}, input);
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
    EXPECT_NE(r.err.find(" INFO quillmere: starting quillmere on stdio host=http://127.0.0.1:9/"), std::string::npos) << r.err;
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
    test::Outcome r = serve(INIT + INITIALIZED + c.line + "\n" + R"({"jsonrpc":"2.0","id":"next","method":"ping"})" + "\n");
    EXPECT_EQ(r.exit.code, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out.substr(0, 2000);
    // Requests run at the same time, so the ping may be answered first.
    EXPECT_THAT(std::vector<std::string>(out.begin() + 1, out.end()),
                ::testing::UnorderedElementsAre(c.answer, R"({"jsonrpc":"2.0","id":"next","result":{}})"));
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
  const auto call = [](int id, std::string_view tool, std::string_view args) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                       id, tool, args) +
           "\n";
  };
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

TEST(TransportChoice, OnlyHttpInAnyCaseSelectsHttp) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},       {"stdio", false}, {"https", false}, {" http", false},
      {"http ", false},      {"htt", false},    {"http", true},   {"HTTP", true},   {"Http", true},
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
