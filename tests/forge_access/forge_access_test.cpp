// ForgejoServer::from_env and ForgejoServer::api: the forge base URL, the
// login found in keys.json, the OAuth refresh and the store written back.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "lib/forgejo/client.hpp"
#include "lib/json/parse.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/time/time.hpp"
#include "src/server.hpp"
#include "tw-client/src/client_info.hpp"
#include "tests/support/fake_forge.hpp"
#include "tests/support/posix_compat.hpp"
#include "tests/support/recorded.hpp"
#include "tests/support/temp_home.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;

// A value sets the variable, overwriting any existing one; nullopt unsets it. One EnvChanges list
// can therefore both set and clear variables.
void apply(const test::EnvChanges& env) {
  for (const auto& [name, value] : env) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

// Both spellings of each proxy variable are cleared so that requests to the local fake forge never
// go through a proxy inherited from the environment. The one test that needs HTTP_PROXY sets it
// and unsets it itself.
const test::EnvChanges NO_PROXIES = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                                     {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                     {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                                     {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};

// An unset or non-UTF-8 value falls back to the default. Surrounding spaces are trimmed, scheme
// and host are lower-cased, and the default port is dropped. "forge.example:3000" is accepted
// here, and only the client rejects it later for its scheme (see StoreFailuresEndTheCall).
TEST(FromEnv, ParsesForgejoHostOrFallsBackToTheDefault) {
  struct Case {
    std::optional<std::string> value;
    std::string outcome;  // the base URL's text, or the failure
  } cases[] = {
      {std::nullopt, "https://codeberg.org/"},
      {"\xff\xfe", "https://codeberg.org/"},
#ifndef _WIN32
      // The Windows C runtime cannot hold an empty variable.
      {"", "relative URL without a base"},
#endif
      {"  HTTP://Forge.Example:80/sub/  ", "http://forge.example/sub/"},
      {"forge.example:3000", "forge.example:3000"},
      {"https://forge.example:99999/", "invalid port number"},
      {"https:///", "empty host"},
  };
  for (const auto& c : cases) {
    apply({{"FORGEJO_HOST", c.value}});
    auto server = ForgejoServer::from_env();
    // The expected text is base_url_text() on success and the error message on failure, so one
    // column covers both outcomes.
    EXPECT_EQ(server ? server->base_url_text() : server.error().message(), c.outcome) << c.value.value_or("unset");
  }
  ::unsetenv("FORGEJO_HOST");
}

// One runtime and one fake forge are shared by every test in the suite and are never deleted. Each
// test gets its own TempHome, so keys.json and the client-id file lie under a fresh home
// directory.
class ForgeAccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() takes the runtime out of its owner so it outlives each test and is reused by the
    // whole suite.
    runtime_ = runtime::Runtime::build().value().release();
    forge_ = new test::FakeForge();
    apply(NO_PROXIES);
  }
  void SetUp() override {
    // Requests from the previous test are cleared so recorded_requests shows only this test's
    // traffic.
    forge_->clear_requests();
    // The home-directory variables point at this test's temporary home before any call reads the
    // store.
    apply(home_.env());
  }

  static std::string host_key() { return fmt::format("127.0.0.1:{}", forge_->port()); }

  // Builds an OAuth login with old tokens and the given expiry array, plus an aliases entry that a
  // refreshed store must carry through. The doubled braces are fmt escapes for literal braces.
  static std::string oauth_store(const std::string& key, const std::string& expires_at) {
    return fmt::format(R"({{"hosts": {{"{}": {{"type": "OAuth", "name": "me", "token": "old-access",
      "refresh_token": "old-refresh", "expires_at": {}}}}}, "aliases": {{"q": "x"}}}})",
                       key, expires_at);
  }

  // Runs api() and, when it gives a client, one whoami request with it; the
  // failure message, or "" when both succeeded.
  std::string call(const std::string& base) {
    auto url = url::parse(base);
    EXPECT_TRUE(url);
    ForgejoServer server(*url);
    std::string outcome;
    // api() may refresh the token before giving a client. Its failure must carry code -32603, and
    // its message becomes the outcome. A failing whoami also sets the outcome, while the coroutine
    // itself always reports success.
    auto body = [&]() -> asio::awaitable<Result<void>> {
      auto building = server.api();
      auto api = co_await std::move(building);
      if (!api) {
        EXPECT_EQ(api.error().code, -32603);
        outcome = api.error().message;
        co_return Result<void>{};
      }
      auto request = api->user_get_current();
      auto user = co_await std::move(request);
      if (!user) outcome = user.error().message();
      co_return Result<void>{};
    };
    // block_on runs the coroutine to its end on the shared runtime, so `outcome` is final when
    // returned.
    EXPECT_TRUE(runtime_->block_on(body()));
    return outcome;
  }

  static runtime::Runtime* runtime_;
  static test::FakeForge* forge_;
  test::TempHome home_;
};

runtime::Runtime* ForgeAccessTest::runtime_ = nullptr;
test::FakeForge* ForgeAccessTest::forge_ = nullptr;

// Answers GET /api/v1/user with a user "me". The nullable fields are null so the body decodes as a
// user.
constexpr const char* USER_ROUTE = R"({"path": "/api/v1/user", "body_json": {"login": "me", "avatar_url": null,
  "created": null, "html_url": null, "last_login": null}})";
// An expiry in a long-past year, so any OAuth login carrying it must be refreshed before use.
constexpr const char* EXPIRED = "[2020, 1, 0, 0, 0, 0, 0, 0, 0]";

// Each store must lead to exactly one request, the whoami, with the authorization its login
// implies. None is sent without keys.json or without an entry under the forge's host:port key. An
// Application login, or an OAuth login not yet expired, sends "token <token>". A key lacking the
// port does not match, so that expired login is never refreshed.
TEST_F(ForgeAccessTest, LoginDecidesTheAuthorization) {
  forge_->set_routes(fmt::format("[{}]", USER_ROUTE));
  struct Case {
    std::optional<std::string> keys;
    std::optional<std::string> authorization;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"hosts": {}})", std::nullopt},
      {fmt::format(R"({{"hosts": {{"{}": {{"type": "Application", "name": "me", "token": "app"}}}}}})", host_key()),
       "token app"},
      // Not expired until far in the future: used as it is.
      {oauth_store(host_key(), "[2999, 1, 0, 0, 0, 0, 0, 0, 0]"), "token old-access"},
      // Filed under another key: anonymous.
      {oauth_store("127.0.0.1", EXPIRED), std::nullopt},
  };
  for (const auto& c : cases) {
    // Removed before each case so that a case without keys never sees the previous case's file.
    std::filesystem::remove(home_.keys_path());
    if (c.keys) home_.write_keys(*c.keys);
    forge_->clear_requests();
    EXPECT_EQ(call(forge_->url()), "");
    auto seen = test::recorded_requests(*forge_);
    ASSERT_EQ(seen.size(), 1u) << "no token request may be made";
    EXPECT_EQ(seen[0].header("authorization"), c.authorization) << c.keys.value_or("no keys.json");
    // read_keys gives nullopt when there is no file, so this also checks that no keys.json is
    // created.
    EXPECT_EQ(home_.read_keys(), c.keys) << "keys.json must not change";
  }
}

// Each failure ends api() before any request is made. An empty keys.json fails JSON parsing. A
// base whose scheme is not http or https is refused by the client. A token containing a newline
// fails the client's ASCII check.
TEST_F(ForgeAccessTest, StoreFailuresEndTheCall) {
  home_.write_keys("");
  EXPECT_EQ(call(forge_->url()), "EOF while parsing a value at line 1 column 0");
  std::filesystem::remove(home_.keys_path());
  EXPECT_EQ(call("forge.example:3000"), "scheme must be http or https");
  home_.write_keys(
      fmt::format(R"({{"hosts": {{"{}": {{"type": "Application", "name": "me", "token": "a\nb"}}}}}})", host_key()));
  EXPECT_EQ(call(forge_->url()), "API key should be ascii");
  EXPECT_EQ(test::recorded_requests(*forge_).size(), 0u);
}

// The bytes the store writer gives for the refreshed login of oauth_store().
std::string refreshed_store(const std::string& key, const json::Array& expires_at) {
  // The saved expiry cannot be predicted, so its numbers are copied from the saved document. Each
  // number goes on its own line, with a comma after all but the last, to match the writer's
  // two-space pretty-printing. For example, [1, 2] gives "        1,\n        2\n". The writer
  // also adds the "default_ssh" key.
  std::string parts;
  for (size_t i = 0; i < expires_at.size(); ++i) {
    std::int64_t n = 0;
    expires_at[i].get_i64(n);
    parts += fmt::format("        {}{}\n", n, i + 1 < expires_at.size() ? "," : "");
  }
  return fmt::format(
      "{{\n  \"hosts\": {{\n    \"{}\": {{\n      \"type\": \"OAuth\",\n      \"name\": \"me\",\n"
      "      \"token\": \"new-access\",\n      \"refresh_token\": \"new-refresh\",\n      \"expires_at\": [\n"
      "{}      ]\n    }}\n  }},\n  \"aliases\": {{\n    \"q\": \"x\"\n  }},\n  \"default_ssh\": []\n}}",
      key, parts);
}

// For each expires_in value, the refresh is sent first, without authorization, carrying the old
// refresh token and the id from the client-id file (its "#" line is skipped). The whoami follows
// with the new token. The saved expiry must lie between before and after plus max(expires_in - 60,
// 0). For example, 3600 gives 3540 seconds, while 30 and 0 both give 0.
TEST_F(ForgeAccessTest, ExpiredOAuthLoginIsRefreshedAndSaved) {
  for (std::int64_t expires_in : {3600, 30, 0}) {
    forge_->set_routes(fmt::format(R"([{}, {{"path": "/login/oauth/access_token", "method": "POST",
      "body_json": {{"access_token": "new-access", "refresh_token": "new-refresh", "token_type": "bearer",
                     "expires_in": {}}}}}])",
                                   USER_ROUTE, expires_in));
    forge_->clear_requests();
    home_.write_keys(oauth_store(host_key(), EXPIRED));
    home_.write_client_ids(fmt::format("# ours\n{} client-from-file\n", host_key()));
    // before and after bracket the call so the check tolerates however long the refresh took.
    auto before = time::now_utc().unix_timestamp();
    ASSERT_EQ(call(forge_->url()), "");
    auto after = time::now_utc().unix_timestamp();

    auto seen = test::recorded_requests(*forge_);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/login/oauth/access_token");
    EXPECT_EQ(
        seen[0].body,
        R"({"grant_type":"refresh_token","refresh_token":"old-refresh","client_id":"client-from-file","client_secret":""})");
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
    EXPECT_EQ(seen[1].header("authorization"), "token new-access");

    std::string saved = *home_.read_keys();
    auto doc = json::parse(saved);
    ASSERT_TRUE(doc) << saved;
    // The same parts rebuild both the expected store bytes and the expiry time checked below.
    const json::Array& parts = doc->find("hosts")->find(host_key())->find("expires_at")->as_array();
    ASSERT_EQ(parts.size(), 9u);
    EXPECT_EQ(saved, refreshed_store(host_key(), parts));
    auto value = [&](int i) {
      std::int64_t n = 0;
      parts[i].get_i64(n);
      return n;
    };
    // Only the first six fields are read back; the last three are passed as zero.
    auto expiry = time::OffsetDateTime::from_parts(
        static_cast<std::int32_t>(value(0)), static_cast<std::uint16_t>(value(1)), static_cast<std::uint8_t>(value(2)),
        static_cast<std::uint8_t>(value(3)), static_cast<std::uint8_t>(value(4)), static_cast<std::uint32_t>(value(5)),
        0, 0, 0);
    ASSERT_TRUE(expiry);
    std::int64_t lifetime = std::max<std::int64_t>(expires_in - 60, 0);
    EXPECT_GE(expiry->unix_timestamp(), before + lifetime) << expires_in;
    EXPECT_LE(expiry->unix_timestamp(), after + lifetime) << expires_in;
  }
}

// The forge holds the old refresh token when the call is abandoned: the
// refresh still ends and its new tokens are saved.
TEST_F(ForgeAccessTest, ARefreshUnderWayIsSavedWhenTheCallIsAbandoned) {
  using namespace std::chrono_literals;
  // The 300 ms delay keeps the refresh answer pending long enough for the test to abandon the call
  // after the request has been seen.
  forge_->set_routes(fmt::format(R"([{}, {{"path": "/login/oauth/access_token", "method": "POST", "delay_ms": 300,
      "body_json": {{"access_token": "new-access", "refresh_token": "new-refresh", "token_type": "bearer",
                     "expires_in": 3600}}}}])",
                                 USER_ROUTE));
  home_.write_keys(oauth_store(host_key(), EXPIRED));
  home_.write_client_ids(fmt::format("{} client-1\n", host_key()));
  ForgejoServer server(*url::parse(forge_->url()));
  // The signal is emitted by a handler posted to this same strand, so it never races the coroutine
  // that owns its slot.
  auto strand = asio::make_strand(runtime_->io());
  asio::cancellation_signal abandon;  // emitted on the call's strand, as a session does
  std::promise<void> ended;
  // The completion handler is bound to the abandon slot and sets `ended` when the coroutine
  // finishes, whether by result or by cancellation exception.
  asio::co_spawn(
      strand,
      [&server]() -> asio::awaitable<void> {
        auto building = server.api();
        (void)co_await std::move(building);
      },
      asio::bind_cancellation_slot(abandon.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
  // Polls for up to 2000 × 5 ms (10 s) until the refresh request is recorded, so the abandon
  // arrives while the refresh is outstanding.
  for (int i = 0; i < 2000 && test::recorded_requests(*forge_).empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(test::recorded_requests(*forge_).size(), 1u) << "the refresh was never sent";
  asio::post(strand, [&abandon] { abandon.emit(asio::cancellation_type::all); });
  // Once the coroutine has ended, the new refresh token must already be in keys.json.
  ended.get_future().wait();
  auto saved = home_.read_keys();
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(R"("refresh_token": "new-refresh")"), std::string::npos) << *saved;
}

// Each failing refresh must end the call with its message, leave keys.json byte for byte
// unchanged, and make no whoami request. A 400 with error_description reads "api error:". A
// dropped connection names the token URL. A missing client-id file names the forge. A file line
// without an id reports its line number.
TEST_F(ForgeAccessTest, RefreshFailuresLeaveTheStoreAlone) {
  // A format string whose {} is filled with host_key() through fmt::runtime, since it is not a
  // compile-time literal.
  const std::string known = "{} client-1\n";  // {}: the forge's host key
  struct Case {
    std::string token_route;
    std::optional<std::string> client_ids;
    std::string message;
  } cases[] = {
      {R"("status": 201, "body_json": {"access_token": "a", "refresh_token": "r", "token_type": "t", "expires_in": 1})",
       known, "unexpected status code 201 Created"},
      {R"("status": 400, "body_json": {"error": "invalid_grant", "error_description": "The refresh token is invalid"})",
       known, "api error: The refresh token is invalid"},
      {R"("status": 401, "body": "<html>no</html>")", known, "error decoding response body"},
      {R"("status": 500, "body": "{}")", known, "unexpected status code 500 Internal Server Error"},
      {R"("status": 200, "body_json": {"access_token": "a"})", known, "error decoding response body"},
      {R"("drop": true)", known, "error sending request for url (" + forge_->url() + "login/oauth/access_token)"},
      {R"("status": 200)", std::nullopt, "Can't refresh token: no client info for " + forge_->url() + "."},
      {R"("status": 200)", "# no id\n{}\n", "missing client id on line 2"},
  };
  for (const auto& c : cases) {
    forge_->set_routes(fmt::format(R"([{}, {{"path": "/login/oauth/access_token", {}}}])", USER_ROUTE, c.token_route));
    forge_->clear_requests();
    std::string store = oauth_store(host_key(), EXPIRED);
    home_.write_keys(store);
    // Removed so that the case without client ids really has no file.
    std::filesystem::remove(home_.client_ids_path());
    if (c.client_ids) home_.write_client_ids(fmt::format(fmt::runtime(*c.client_ids), host_key()));
    EXPECT_EQ(call(forge_->url()), c.message) << c.token_route;
    EXPECT_EQ(home_.read_keys(), store) << c.token_route;
    for (const auto& r : test::recorded_requests(*forge_)) EXPECT_NE(r.path, "/api/v1/user");
  }
}

TEST_F(ForgeAccessTest, RefreshFailureNamesTheForgeWithoutItsPassword) {
  home_.write_keys(oauth_store(host_key(), EXPIRED));
  std::filesystem::remove(home_.client_ids_path());
  std::string with_password = forge_->url();
  with_password.insert(7, "user:secret@");
  std::string shown = forge_->url();
  shown.insert(7, "user:***@");
  EXPECT_EQ(call(with_password), "Can't refresh token: no client info for " + shown + ".");
}

TEST_F(ForgeAccessTest, BuiltInClientIdUnlessTheFileNamesTheHost) {
  // The first host of the built-in table; the fake forge plays it through
  // an upper-case HTTP_PROXY, which the request must honour.
  ASSERT_FALSE(tw::BUILTIN_CLIENT_IDS.empty());
  // The forge is reached through the built-in table's first host. HTTP_PROXY routes that host to
  // the fake forge, which then records absolute-form targets.
  const std::string host(tw::BUILTIN_CLIENT_IDS[0].host);
  const std::string builtin_id(tw::BUILTIN_CLIENT_IDS[0].client_id);
  forge_->set_routes(fmt::format(R"([{}, {{"path": "/login/oauth/access_token", "body_json": {{"access_token": "n",
    "refresh_token": "r", "token_type": "bearer", "expires_in": 3600}}}}])",
                                 USER_ROUTE));
  ::setenv("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", forge_->port()).c_str(), 1);
#ifdef _WIN32
  // WinHTTP names the port in the absolute form it sends a proxy.
  const std::string authority = host + ":80";
#else
  const std::string authority = host;
#endif
  // Without a client-id file the built-in id is sent; with a file naming the host, the file's id
  // is used instead.
  for (bool with_file : {false, true}) {
    forge_->clear_requests();
    home_.write_keys(oauth_store(host, EXPIRED));
    std::filesystem::remove(home_.client_ids_path());
    if (with_file) home_.write_client_ids(host + " mine\n");
    ASSERT_EQ(call("http://" + host + "/"), "");
    auto seen = test::recorded_requests(*forge_);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].proxied);
    EXPECT_EQ(seen[0].target, "http://" + authority + "/login/oauth/access_token");
    std::string id = with_file ? "mine" : builtin_id;
    EXPECT_NE(seen[0].body.find("\"client_id\":\"" + id + "\""), std::string::npos) << seen[0].body;
  }
  ::unsetenv("HTTP_PROXY");
}

}  // namespace
}  // namespace qm
