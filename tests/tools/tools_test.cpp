// The four tools end to end: the built binary over stdio, keys.json in a
// temporary home, the fake forge on loopback.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "build_info.hpp"
#include "lib/json/parse.hpp"
#include "lib/json/writer.hpp"
#include "lib/time/time.hpp"
#include "tests/support/fake_forge.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recorded.hpp"
#include "tests/support/temp_home.hpp"

namespace qm {
namespace {

using test::EnvChanges;
using test::Process;

// QM_SOURCE_DIR is joined to the rest as adjacent string literals, so the fixture path is
// absolute.
const std::string FIXTURES = QM_SOURCE_DIR "/tests/fakeforge/fixtures";

// Each file holds the exact pretty-printed text a tool is expected to answer.
std::string expected(const std::string& name) { return test::read_file(QM_SOURCE_DIR "/tests/tools/expected/" + name); }

// What a tools/call answered: the text of a result, or an error.
struct Outcome {
  // True only for a result whose isError is false. A JSON-RPC error and a tool result marked
  // isError both leave it false.
  bool ok = false;
  std::string text;  // result text, or error message
  // Set only from a JSON-RPC error; it stays 0 for a result.
  std::int64_t code = 0;
};

// Runs the built binary with "serve" and speaks newline-delimited JSON-RPC over its stdin and
// stdout. The constructor finishes the initialize handshake, so tool calls can follow at once.
class Server {
 public:
  Server(const test::TempHome& home, const std::string& forge_url, const EnvChanges& extra = {}) {
    // The environment starts from the temporary home, so keys.json is looked up there. The forge
    // address comes from FORGEJO_HOST.
    EnvChanges env = home.env();
    env["FORGEJO_HOST"] = forge_url;
    env["NO_COLOR"] = "1";
    // Proxy variables and MCP_TRANSPORT are removed so the caller's environment cannot reroute
    // traffic or change the transport. The extra values are applied afterwards, so a test can set
    // any of them again.
    for (const char* name : {"MCP_TRANSPORT", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env[name] = std::nullopt;
    }
    for (const auto& [k, v] : extra) env[k] = v;
    process_.emplace(Process::start(test::binary(), {.args = {"serve"}, .env = env}));
    // initialize has to be answered before the initialized notification is sent. Its answer is
    // read and otherwise discarded.
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"tools-test","version":"1"}}})");
    auto answer = process_->read_stdout_line();
    if (!answer) throw std::runtime_error("no initialize answer: " + process_->stderr_text());
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // Sends a tools/call and gives its request id.
  int start_call(const std::string& tool, const std::string& arguments) {
    // Ids start at 1, because 0 is taken by initialize.
    int id = ++next_id_;
    send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id,
                     tool, arguments));
    return id;
  }

  void cancel(int id) {
    send(fmt::format(R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{}}}}})", id));
  }

  // The next stdout line is taken as this call's answer, so no earlier answer may still be waiting
  // unread.
  Outcome call(const std::string& tool, const std::string& arguments) {
    start_call(tool, arguments);
    // The 20-second limit turns a hung server into an exception instead of a stuck test.
    auto line = process_->read_stdout_line(std::chrono::seconds(20));
    if (!line) throw std::runtime_error("no answer to " + tool + ": " + process_->stderr_text());
    auto answer = json::parse(*line);
    if (!answer) throw std::runtime_error("answer is not JSON: " + *line);
    Outcome out;
    if (const json::Value* error = answer->find("error")) {
      // The error branch fills message and code. get_i64 writes the code through its reference
      // argument.
      out.text = error->find("message")->as_string();
      error->find("code")->get_i64(out.code);
      return out;
    }
    const json::Value* result = answer->find("result");
    // The answer text is that of the first content item, whether or not the result is marked as an
    // error.
    out.ok = !result->find("isError")->as_bool();
    out.text = result->find("content")->as_array().at(0).find("text")->as_string();
    return out;
  }

  Process& process() { return *process_; }

 private:
  void send(const std::string& line) { process_->write_stdin(line + "\n"); }
  std::optional<Process> process_;
  int next_id_ = 0;
};

class ToolsTest : public ::testing::Test {
 protected:
  // One FakeForge serves the whole suite and is kept for its lifetime. Tests replace its routes,
  // so SetUp clears the recorded requests and restores the fixture routes before each test.
  static void SetUpTestSuite() { forge_ = new test::FakeForge(FIXTURES); }
  void SetUp() override {
    forge_->clear_requests();
    use_fixture_routes();
  }

  // The routes of the fixture folder, which serve the alice/quill objects.
  static void use_fixture_routes() {
    forge_->exchange("PUT", "/_fake/routes", test::read_file(FIXTURES + "/routes.json"));
  }

  // keys.json stores a login under the loopback address and the forge's port.
  static std::string host_key() { return fmt::format("127.0.0.1:{}", forge_->port()); }
  // Writes a keys.json with one Application login for the fake forge, so each call sends "token"
  // plus this token.
  void application_login(const std::string& token) const {
    home_.write_keys(fmt::format(R"({{"hosts": {{"{}": {{"type": "Application", "name": "me", "token": "{}"}}}}}})",
                                 host_key(), token));
  }

  static test::FakeForge* forge_;
  test::TempHome home_;
};

test::FakeForge* ToolsTest::forge_ = nullptr;

// Each tool sends exactly one GET with the token and the build's user agent. whoami ignores
// arguments it does not know. The last check shows the token is still in keys.json afterwards.
TEST_F(ToolsTest, EachToolAnswersTheForgeObjectAsPrettyJson) {
  application_login("app-token");
  Server server(home_, forge_->url());
  struct Case {
    std::string tool, arguments, expected_file, target;
  } cases[] = {
      {"whoami", R"({"ignored": [1]})", "whoami.txt", "/api/v1/user"},
      {"get_repo", R"({"owner": "alice", "repo": "quill"})", "get_repo.txt", "/api/v1/repos/alice/quill"},
      {"list_issues", R"({"owner": "alice", "repo": "quill"})", "list_issues.txt",
       "/api/v1/repos/alice/quill/issues?state=open"},
      {"get_issue", R"({"owner": "alice", "repo": "quill", "index": 1})", "get_issue.txt",
       "/api/v1/repos/alice/quill/issues/1"},
  };
  for (const auto& c : cases) {
    forge_->clear_requests();
    auto out = server.call(c.tool, c.arguments);
    ASSERT_TRUE(out.ok) << c.tool << ": " << out.text;
    EXPECT_EQ(out.text, expected(c.expected_file)) << c.tool;
    auto seen = test::recorded_requests(*forge_);
    ASSERT_EQ(seen.size(), 1u) << c.tool;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].header("authorization"), "token app-token");
    EXPECT_EQ(seen[0].header("user-agent"), build::CLIENT_USER_AGENT);
  }
  EXPECT_EQ(home_.read_keys()->find("app-token") != std::string::npos, true);
}

TEST_F(ToolsTest, EmptyIssueListIsAnEmptyArray) {
  forge_->set_routes(R"([{"path": "/api/v1/repos/o/r/issues", "body": "[]", "headers": [["X-Total-Count", "0"]]}])");
  Server server(home_, forge_->url());
  auto out = server.call("list_issues", R"({"owner": "o", "repo": "r", "state": "all"})");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "[]");
}

TEST_F(ToolsTest, DotNamesAreRefusedBeforeAnyRequest) {
  Server server(home_, forge_->url());
  struct Case {
    std::string tool, arguments;
  } cases[] = {
      {"get_repo", R"({"owner": ".", "repo": "r"})"},
      {"get_repo", R"({"owner": "o", "repo": ".."})"},
      {"list_issues", R"({"owner": "..", "repo": "r"})"},
      {"get_issue", R"({"owner": "o", "repo": ".", "index": 1})"},
  };
  for (const auto& c : cases) {
    auto out = server.call(c.tool, c.arguments);
    EXPECT_FALSE(out.ok) << c.arguments;
    EXPECT_EQ(out.code, -32603);
  }
  EXPECT_EQ(test::recorded_requests(*forge_).size(), 0u);
  // No keys.json was read either: its notice never appeared.
  EXPECT_EQ(server.process().stderr_text().find("keys file not found"), std::string::npos);
}

// Each name becomes one percent-encoded path segment. A space becomes %20, a slash %2F, and "ë"
// its UTF-8 bytes %C3%AB. An empty owner leaves an empty segment, "..." passes unchanged, and
// negative or zero indexes are sent as written.
TEST_F(ToolsTest, NamesAreSentAsOneEncodedSegmentEach) {
  forge_->set_routes("[]");
  Server server(home_, forge_->url());
  struct Case {
    std::string tool, arguments, target;
  } cases[] = {
      {"get_repo", R"({"owner": "a b", "repo": "c/d"})", "/api/v1/repos/a%20b/c%2Fd"},
      {"get_repo", R"({"owner": "", "repo": "r"})", "/api/v1/repos//r"},
      {"get_repo", R"({"owner": "o", "repo": "..."})", "/api/v1/repos/o/..."},
      {"get_repo", R"({"owner": "zoë", "repo": "r"})", "/api/v1/repos/zo%C3%AB/r"},
      {"get_issue", R"({"owner": "o", "repo": "r", "index": -1})", "/api/v1/repos/o/r/issues/-1"},
      {"get_issue", R"({"owner": "o", "repo": "r", "index": 0})", "/api/v1/repos/o/r/issues/0"},
  };
  for (const auto& c : cases) {
    forge_->clear_requests();
    auto out = server.call(c.tool, c.arguments);
    // The fake knows no such path and answers 404 with a message.
    EXPECT_EQ(out.text, "not found: fake forge has no route for " + c.target.substr(0, c.target.find('?')))
        << c.arguments;
    auto seen = test::recorded_requests(*forge_);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
  }
}

// Only the exact lowercase values closed, all and open pass through. A missing or null state, a
// different case, an empty string or a leading space all become state=open.
TEST_F(ToolsTest, StateFilterMapping) {
  forge_->set_routes(R"([{"path": "/api/v1/repos/o/r/issues", "body": "[]"}])");
  Server server(home_, forge_->url());
  struct Case {
    std::string state, query;
  } cases[] = {
      {"", "state=open"},
      {R"(, "state": null)", "state=open"},
      {R"(, "state": "closed")", "state=closed"},
      {R"(, "state": "all")", "state=all"},
      {R"(, "state": "open")", "state=open"},
      {R"(, "state": "CLOSED")", "state=open"},
      {R"(, "state": "")", "state=open"},
      {R"(, "state": " all")", "state=open"},
  };
  for (const auto& c : cases) {
    forge_->clear_requests();
    auto out = server.call("list_issues", R"({"owner": "o", "repo": "r")" + c.state + "}");
    ASSERT_TRUE(out.ok) << c.state << ": " << out.text;
    auto seen = test::recorded_requests(*forge_);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, c.query) << c.state;
  }
}

// With no keys.json, the request carries no authorization header and no keys file is written. The
// forge's 401 message comes back as "unauthorized: " followed by its text.
TEST_F(ToolsTest, WithoutKeysFileTheForgeIsAskedAnonymously) {
  forge_->set_routes(R"([{"path": "/api/v1/user", "status": 401, "body_json": {"message": "token is required"}}])");
  Server server(home_, forge_->url());
  auto out = server.call("whoami", "{}");
  EXPECT_EQ(out.code, -32603);
  EXPECT_EQ(out.text, "unauthorized: token is required");
  auto seen = test::recorded_requests(*forge_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_FALSE(home_.read_keys());
  // The log line comes on the other stream, which may be read later than the answer.
  bool logged = false;
  // Reads stderr line by line until the notice appears, or until five seconds pass with no new
  // line.
  while (auto line = server.process().read_stderr_line(std::chrono::seconds(5))) {
    if ((logged = line->ends_with("keys file not found, creating"))) break;
  }
  EXPECT_TRUE(logged) << server.process().stderr_text();
}

// Each malformed answer fails only its own call with -32603 and a fixed message. Afterwards the
// same server still answers whoami, keys.json is unchanged, and the token never appears on stderr.
TEST_F(ToolsTest, HostileAnswersFailTheCallAndNothingElse) {
  application_login("app-token");
  std::string before = *home_.read_keys();
  forge_->set_routes(R"([
    {"path": "/api/v1/repos/o/html", "body": "<html>oops</html>"},
    {"path": "/api/v1/repos/o/cut", "body_repeat": ["x", 100000], "truncate": 10},
    {"path": "/api/v1/repos/o/deep", "body_repeat": ["[", 100000]},
    {"path": "/api/v1/repos/o/huge", "body_repeat": ["{\"id\": 1}", 1000000]},
    {"path": "/api/v1/repos/o/utf8", "body": "{\"name\": \"\udcff\"}"},
    {"path": "/api/v1/repos/o/type", "body_json": {"id": "one"}},
    {"path": "/api/v1/repos/o/loop", "status": 301, "headers": [["Location", "/api/v1/repos/o/loop"]]}
  ])");
  Server server(home_, forge_->url());
  // A single message covers every body that is not JSON of the expected shape: HTML, deep nesting,
  // a huge body, a lone surrogate escape and a wrong field type.
  const std::string ns = "the response from forgejo was not properly structured";
  struct Case {
    std::string repo, message;
  } cases[] = {
      {"html", ns},
      {"cut", "request or response body error for url (" + forge_->url() + "api/v1/repos/o/cut)"},
      {"deep", ns},
      {"huge", ns},
      {"utf8", ns},
      {"type", ns},
      {"loop", "error following redirect for url (" + forge_->url() + "api/v1/repos/o/loop)"},
  };
  for (const auto& c : cases) {
    auto out = server.call("get_repo", R"({"owner": "o", "repo": ")" + c.repo + "\"}");
    EXPECT_EQ(out.code, -32603) << c.repo;
    EXPECT_EQ(out.text, c.message) << c.repo;
  }
  // The routes set above replaced the fixture routes, which whoami needs.
  use_fixture_routes();
  EXPECT_TRUE(server.call("whoami", "{}").ok);
  EXPECT_EQ(*home_.read_keys(), before);
  EXPECT_EQ(server.process().stderr_text().find("app-token"), std::string::npos);
}

TEST_F(ToolsTest, CancelledCallsGiveUpTheirTransfers) {
  // More stalled transfers than the blocking pool has threads: unless each
  // cancelled call stops its transfer, the last call finds no thread free
  // and never gets its answer.
  forge_->set_routes(R"([{"path": "/api/v1/repos/o/slow", "delay_ms": 60000, "body": "{}"},
                         {"path": "/api/v1/user", "body_file": "user.json"}])");
  Server server(home_, forge_->url());
  std::vector<int> stalled;
  // Forty-eight calls are started without reading any answers. Each one asks for the route that
  // waits 60 seconds.
  for (int i = 0; i < 48; ++i) stalled.push_back(server.start_call("get_repo", R"({"owner": "o", "repo": "slow"})"));
  // Some calls are in their transfers, the others wait for a thread.
  for (int tries = 0; tries < 200 && test::recorded_requests(*forge_).size() < 4; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int id : stalled) server.cancel(id);
  // whoami is read as the next stdout line, so this also shows that the cancelled calls wrote no
  // answer before it.
  auto out = server.call("whoami", "{}");
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, expected("whoami.txt"));
}

TEST_F(ToolsTest, UpperCaseHttpProxyIsHonouredAndNoProxyRespected) {
  // A second FakeForge stands in for the proxy, and it records what reaches it.
  test::FakeForge proxy(FIXTURES);
  // Another name than the forge's: a WinHTTP that finds the proxy's own host
  // in the URL sends no absolute target.
  std::string proxy_url = fmt::format("http://localhost:{}", proxy.port());
  {
    // The inner block destroys the Server before the recorded requests are read.
    Server server(home_, forge_->url(), {{"HTTP_PROXY", proxy_url}});
    ASSERT_TRUE(server.call("whoami", "{}").ok);
  }
  auto through_proxy = test::recorded_requests(proxy);
  ASSERT_EQ(through_proxy.size(), 1u);
  // A request through the proxy arrives with an absolute URL as its target, and the forge itself
  // gets nothing.
  EXPECT_TRUE(through_proxy[0].proxied);
  EXPECT_EQ(through_proxy[0].target, forge_->url() + "api/v1/user");
  EXPECT_EQ(test::recorded_requests(*forge_).size(), 0u);

  // A list that also names a host beyond ASCII is read whole.
  for (const std::string no_proxy : {"127.0.0.1", "m\u00fcnchen.example,127.0.0.1"}) {
    proxy.clear_requests();
    forge_->clear_requests();
    {
      Server server(home_, forge_->url(), {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", no_proxy}});
      ASSERT_TRUE(server.call("whoami", "{}").ok);
    }
    EXPECT_EQ(test::recorded_requests(proxy).size(), 0u) << no_proxy;
    EXPECT_EQ(test::recorded_requests(*forge_).size(), 1u) << no_proxy;
  }
}

}  // namespace
}  // namespace qm
