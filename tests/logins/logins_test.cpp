// Logins survive what clients and other processes do to them: the built
// binary over stdio, a fake forge that rotates refresh tokens (each one is
// taken once), and keys.json in a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "lib/forgejo/client.hpp"
#include "lib/json/parse.hpp"
#include "lib/runtime/runtime.hpp"
#include "src/server.hpp"
#include "tests/support/fake_forge.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recorded.hpp"
#include "tests/support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string HANDSHAKE =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::string whoami(int id) {
  return fmt::format(
             R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"whoami","arguments":{{}}}}}})", id) +
         "\n";
}

constexpr const char* USER_ROUTE = R"({"path": "/api/v1/user", "body_json": {"login": "me", "avatar_url": null,
  "created": null, "html_url": null, "last_login": null}})";

// A forge whose token endpoint rotates, answering after `delay_ms`; its
// tokens are "{prefix}-access-N" and "{prefix}-refresh-N".
void rotating(test::FakeForge& forge, const std::string& prefix, int delay_ms) {
  forge.set_routes(
      fmt::format(R"([{}, {{"path": "/login/oauth/access_token", "method": "POST", "rotate": "{}", "delay_ms": {}}}])",
                  USER_ROUTE, prefix, delay_ms));
}

std::string host_key(const test::FakeForge& forge) { return fmt::format("127.0.0.1:{}", forge.port()); }

std::string oauth_login(const std::string& token, const std::string& refresh, const std::string& expires_at) {
  return fmt::format(R"({{"type": "OAuth", "name": "me", "token": "{}", "refresh_token": "{}", "expires_at": {}}})",
                     token, refresh, expires_at);
}

constexpr const char* EXPIRED = "[2020, 1, 0, 0, 0, 0, 0, 0, 0]";
constexpr const char* FAR_OFF = "[2999, 1, 0, 0, 0, 0, 0, 0, 0]";

// The message of a JSON-RPC error answer, "" for a result.
std::string failure_of(const std::string& line) {
  auto v = json::parse(line);
  if (!v) return "not JSON: " + line;
  const json::Value* error = v->find("error");
  if (!error) return "";
  const json::Value* message = error->find("message");
  return message && message->is_string() ? message->as_string() : line;
}

// The stored login's member, "" when there is none.
std::string stored(const std::optional<std::string>& keys, const std::string& host, const char* member) {
  if (!keys) return "";
  auto v = json::parse(*keys);
  const json::Value* hosts = v ? v->find("hosts") : nullptr;
  const json::Value* login = hosts ? hosts->find(host) : nullptr;
  const json::Value* value = login ? login->find(member) : nullptr;
  return value && value->is_string() ? value->as_string() : "";
}

std::size_t token_requests(test::FakeForge& forge) {
  std::size_t n = 0;
  for (const auto& r : test::recorded_requests(forge)) n += r.path == "/login/oauth/access_token";
  return n;
}

class Logins : public ::testing::Test {
 protected:
  // The server on stdio for `forge`, after the handshake.
  test::Process serve(const test::FakeForge& forge, bool unprivileged = false) {
    test::EnvChanges env;
    for (const auto& [k, v] : home_.env()) env[k] = v;
    env["MCP_TRANSPORT"] = std::nullopt;
    env["QUILLMERE_LOG"] = std::nullopt;
    env["FORGEJO_HOST"] = forge.url();
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env[proxy] = std::nullopt;
    std::vector<std::string> args = {"serve"};
    std::string program = test::binary();
    if (unprivileged) {
      // Root writes where the folder's mode says no: run as nobody then.
      args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program, "serve"};
      program = "setpriv";
    }
    auto server = test::Process::start(program, {.args = args, .env = env});
    EXPECT_TRUE(server.write_stdin(HANDSHAKE));
    EXPECT_TRUE(server.read_stdout_line(20s)) << server.stderr_text();
    return server;
  }

  // Sends whoami calls `first` to `first + n - 1` at once; their failure
  // messages ("" for success) by id.
  static std::map<int, std::string> call(test::Process& server, int first, int n) {
    std::string input;
    for (int id = first; id < first + n; ++id) input += whoami(id);
    EXPECT_TRUE(server.write_stdin(input));
    std::map<int, std::string> answers;
    while (static_cast<int>(answers.size()) < n) {
      auto line = server.read_stdout_line(30s);
      if (!line) break;
      auto v = json::parse(*line);
      std::int64_t id = -1;
      if (v && v->find("id")) v->find("id")->get_i64(id);
      answers[static_cast<int>(id)] = failure_of(*line);
    }
    EXPECT_EQ(static_cast<int>(answers.size()), n) << server.stderr_text();
    return answers;
  }

  static void end(test::Process& server) {
    server.close_stdin();
    auto exit = server.wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << server.stderr_text();
  }

  void write_login(const test::FakeForge& forge, const std::string& login) {
    home_.write_keys(fmt::format(R"({{"hosts": {{"{}": {}}}}})", host_key(forge), login));
    home_.write_client_ids(host_key(forge) + " client-1\n");
  }

  test::TempHome home_;
};

// Calls that find the login expired while it is being refreshed wait for
// that refresh: one token request, and every call answered with its token.
TEST_F(Logins, ConcurrentCallsShareOneRefresh) {
  test::FakeForge forge;
  rotating(forge, "a", 300);
  write_login(forge, oauth_login("old", "r0", EXPIRED));
  auto server = serve(forge);
  constexpr int CALLS = 50;
  auto answers = call(server, 1, CALLS);
  int failed = 0;
  std::string failure;
  for (const auto& [id, message] : answers) {
    failed += !message.empty();
    if (!message.empty()) failure = message;
  }
  EXPECT_EQ(failed, 0) << "of " << CALLS << " calls, for example: " << failure;
  EXPECT_EQ(token_requests(forge), 1u);
  for (const auto& r : test::recorded_requests(forge)) {
    if (r.path == "/api/v1/user") {
      EXPECT_EQ(r.header("authorization"), "token a-access-1");
    }
  }
  EXPECT_EQ(stored(home_.read_keys(), host_key(forge), "refresh_token"), "a-refresh-1");

  // Nothing is kept after the save: keys.json is read anew, and a refresh
  // in it that has expired again is refreshed again.
  forge.clear_requests();
  write_login(forge, oauth_login("a-access-1", "a-refresh-1", EXPIRED));
  EXPECT_EQ(call(server, 100, 1)[100], "");
  EXPECT_EQ(token_requests(forge), 1u);
  EXPECT_EQ(stored(home_.read_keys(), host_key(forge), "refresh_token"), "a-refresh-2");
  end(server);
}

// The same across event loops, as HTTP sessions run: calls on every worker
// of one runtime wait for the one refresh that another worker runs.
TEST_F(Logins, CallsOnEveryWorkerShareOneRefresh) {
  test::FakeForge forge;
  rotating(forge, "w", 300);
  write_login(forge, oauth_login("old", "r0", EXPIRED));
  for (const auto& [name, value] : home_.env()) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(proxy);
  auto rt = runtime::Runtime::build();
  ASSERT_TRUE(rt && (*rt)->start_all_workers());
  const ForgejoServer server(*url::parse(forge.url()));
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 50; ++i) {
    auto call = [&server]() -> asio::awaitable<std::string> {
      auto building = server.api();
      auto api = co_await std::move(building);
      if (!api) co_return api.error().message;
      auto request = api->user_get_current();
      auto user = co_await std::move(request);
      co_return user ? std::string() : user.error().message();
    };
    calls.push_back(asio::co_spawn((*rt)->next_executor(), std::move(call), asio::use_future));
  }
  std::set<std::string> failures;
  for (auto& c : calls) {
    std::string failure = c.get();
    if (!failure.empty()) failures.insert(failure);
  }
  EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : *failures.begin());
  EXPECT_EQ(token_requests(forge), 1u);
  EXPECT_EQ(stored(home_.read_keys(), host_key(forge), "refresh_token"), "w-refresh-1");
}

// Two servers for two forges, one keys.json, both logins expired: each save
// changes only its own login, so both rotated tokens are kept.
TEST_F(Logins, TwoProcessesKeepBothRotatedTokens) {
  test::FakeForge forge_a, forge_b;
  rotating(forge_a, "a", 50);
  rotating(forge_b, "b", 50);
  home_.write_client_ids(fmt::format("{} client-a\n{} client-b\n", host_key(forge_a), host_key(forge_b)));
  auto server_a = serve(forge_a);
  auto server_b = serve(forge_b);
  constexpr int ROUNDS = 20;
  int lost = 0;
  for (int round = 1; round <= ROUNDS; ++round) {
    home_.write_keys(fmt::format(R"({{"hosts": {{"{}": {}, "{}": {}}}, "aliases": {{"x": "y"}}}})", host_key(forge_a),
                                 oauth_login("a", fmt::format("ra{}", round), EXPIRED), host_key(forge_b),
                                 oauth_login("b", fmt::format("rb{}", round), EXPIRED)));
    std::string input = whoami(round);
    ASSERT_TRUE(server_a.write_stdin(input));
    ASSERT_TRUE(server_b.write_stdin(input));
    auto answer_a = server_a.read_stdout_line(30s);
    auto answer_b = server_b.read_stdout_line(30s);
    ASSERT_TRUE(answer_a && answer_b);
    EXPECT_EQ(failure_of(*answer_a), "");
    EXPECT_EQ(failure_of(*answer_b), "");
    auto keys = home_.read_keys();
    lost += stored(keys, host_key(forge_a), "refresh_token") != fmt::format("a-refresh-{}", round);
    lost += stored(keys, host_key(forge_b), "refresh_token") != fmt::format("b-refresh-{}", round);
    EXPECT_NE(keys.value_or("").find(R"("x": "y")"), std::string::npos);
  }
  EXPECT_EQ(lost, 0) << "rotated tokens lost in " << ROUNDS << " rounds";
  end(server_a);
  end(server_b);
}

// A data folder that cannot be written: the refresh token is not spent on a
// save that must fail.
TEST_F(Logins, ReadOnlyDataFolderSpendsNoRefresh) {
  test::FakeForge forge;
  rotating(forge, "a", 0);
  write_login(forge, oauth_login("old", "r0", EXPIRED));
  const fs::path folder = home_.keys_path().parent_path();
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& e : fs::recursive_directory_iterator(home_.root()))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(home_.root().c_str(), 65534, 65534), 0);
  }
  const std::string before = *home_.read_keys();
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  auto server = serve(forge, root);
  EXPECT_EQ(call(server, 1, 1)[1], "Permission denied (os error 13)");
  EXPECT_EQ(token_requests(forge), 0u);
  end(server);
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(home_.read_keys(), before);
}

// keys.json on a device that never ends is refused as too large, and the
// server goes on serving.
TEST_F(Logins, EndlessKeysFileIsRefusedAndServingGoesOn) {
  test::FakeForge forge;
  rotating(forge, "a", 0);
  fs::create_directories(home_.keys_path().parent_path());
  fs::create_symlink("/dev/zero", home_.keys_path());
  auto server = serve(forge);
  EXPECT_EQ(call(server, 1, 1)[1], home_.keys_path().string() + " is larger than 4194304 bytes");
  fs::remove(home_.keys_path());
  write_login(forge, oauth_login("fine", "r0", FAR_OFF));
  EXPECT_EQ(call(server, 2, 1)[2], "");
  end(server);
}

// The forge refuses the refresh token because another process spent it
// meanwhile and saved its answer: that newer login is used.
TEST_F(Logins, RefusedRefreshUsesTheLoginAnotherProcessSaved) {
  test::FakeForge forge;
  // The other process's own exchange of r0, already made.
  forge.set_routes(fmt::format(R"([{}, {{"path": "/login/oauth/access_token", "method": "POST", "rotate": "a",
      "delay_ms": 500}}, {{"path": "/elsewhere", "method": "POST", "rotate": "a"}}])",
                               USER_ROUTE));
  forge.exchange("POST", "/elsewhere", R"({"refresh_token": "r0"})");
  write_login(forge, oauth_login("old", "r0", EXPIRED));
  auto server = serve(forge);
  ASSERT_TRUE(server.write_stdin(whoami(1)));
  for (int i = 0; i < 1000 && token_requests(forge) == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(token_requests(forge), 1u);
  // What the other process saved while this one waits for the forge.
  const std::string theirs = oauth_login("a-access-1", "a-refresh-1", FAR_OFF);
  write_login(forge, theirs);
  auto answer = server.read_stdout_line(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(failure_of(*answer), "");
  std::optional<std::string> used;
  for (const auto& r : test::recorded_requests(forge))
    if (r.path == "/api/v1/user") used = r.header("authorization");
  EXPECT_EQ(used, "token a-access-1");
  EXPECT_EQ(stored(home_.read_keys(), host_key(forge), "refresh_token"), "a-refresh-1");

  // Refused with no newer login stored: the forge's message.
  write_login(forge, oauth_login("old", "r0", EXPIRED));
  EXPECT_EQ(call(server, 2, 1)[2], "api error: refresh token is invalid");
  end(server);
}

}  // namespace
}  // namespace qm
