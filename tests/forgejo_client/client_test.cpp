/*
 * Tests forgejo::Client against a fake forge shared by the whole suite. Each test sets the forge's
 * routes, builds a client through client(), and runs one operation on the shared runtime through
 * run(). It then compares the failure message or inspects the recorded requests. Covered are
 * client construction checks, request headers and paths, mapping of statuses and bodies to
 * messages, and rejection of hostile bodies. The OAuth refresh exchange is also covered, and its
 * answer parser read_token_answer is tested directly without the network.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "lib/forgejo/client.hpp"
#include "lib/forgejo/status.hpp"
#include "lib/forgejo/token.hpp"
#include "lib/runtime/runtime.hpp"
#include "tests/support/fake_forge.hpp"
#include "tests/support/recorded.hpp"

namespace qm::forgejo {
namespace {

namespace asio = boost::asio;

// One runtime and one fake forge are created once, shared by every test and never deleted. SetUp
// clears recorded requests so each test inspects only its own.
class ForgejoClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = runtime::Runtime::build().value().release();
    forge_ = new test::FakeForge();
  }
  void SetUp() override { forge_->clear_requests(); }

  // An empty base means the fake forge's own URL. The user agent is fixed at "agent/1", which the
  // header checks expect. A failed parse or build is only flagged by EXPECT.
  static Client client(std::optional<std::string> token = std::nullopt, std::string base = "") {
    auto url = url::parse(base.empty() ? forge_->url() : base);
    EXPECT_TRUE(url);
    auto built = Client::build(*url, std::move(token), "agent/1");
    EXPECT_TRUE(built) << built.error().message();
    return std::move(*built);
  }

  // Runs `op` on the runtime and gives its result.
  template <class T, class Op>
  static Result<T> run(Op op) {
    std::optional<Result<T>> out;
    auto body = [&]() -> asio::awaitable<Result<void>> {
      auto operation = op();
      out = co_await std::move(operation);
      co_return Result<void>{};
    };
    EXPECT_TRUE(runtime_->block_on(body()));
    return std::move(*out);
  }

  // The outcome of one operation against one answer: "" for success, else
  // the failure's message.
  static std::string outcome(const std::string& op, const std::string& route) {
    forge_->set_routes("[" + route + "]");
    Client api = client();
    if (op == "user") {
      auto r = run<User>([&] { return api.user_get_current(); });
      return r ? "" : r.error().message();
    }
    if (op == "repo") {
      auto r = run<Repository>([&] { return api.repo_get("o", "r"); });
      return r ? "" : r.error().message();
    }
    if (op == "list") {
      auto r = run<std::vector<Issue>>([&] { return api.issue_list("o", "r", IssueStateFilter::open); });
      return r ? "" : r.error().message();
    }
    auto r = run<Issue>([&] { return api.issue_get("o", "r", 1); });
    return r ? "" : r.error().message();
  }

  static runtime::Runtime* runtime_;
  static test::FakeForge* forge_;
};

runtime::Runtime* ForgejoClientTest::runtime_ = nullptr;
test::FakeForge* ForgejoClientTest::forge_ = nullptr;

// Construction refuses schemes other than http and https, including "h:8080". It also refuses
// tokens holding newline, NUL, DEL or 0x1f. Tab and non-ASCII letters pass despite the "ascii"
// wording of the message. The NUL token uses the (pointer, length) constructor so the byte is
// kept.
TEST_F(ForgejoClientTest, ConstructionChecksSchemeAndToken) {
  struct Case {
    std::string base;
    std::optional<std::string> token;
    std::string message;  // empty: builds
  } cases[] = {
      {"http://h/", std::nullopt, ""},
      {"https://h/", "abc", ""},
      {"https://h/", "tab\tand ünïcode", ""},
      {"ftp://h/", std::nullopt, "scheme must be http or https"},
      {"h:8080", "abc", "scheme must be http or https"},
      {"https://h/", "a\nb", "API key should be ascii"},
      {"https://h/", std::string("a\0b", 3), "API key should be ascii"},
      {"https://h/", "a\x7f", "API key should be ascii"},
      {"https://h/", "a\x1f", "API key should be ascii"},
  };
  for (const auto& c : cases) {
    auto built = Client::build(*url::parse(c.base), c.token, "agent/1");
    EXPECT_EQ(built ? "" : built.error().message(), c.message) << c.base;
  }
}

// The base's path, query and fragment are ignored: API paths start at /api/v1 on the host. The
// state filter becomes the state query parameter. Authorization is "token <value>" and is sent
// only when a token was given.
TEST_F(ForgejoClientTest, RequestsCarryUserAgentAndTokenAndIgnoreTheBasePath) {
  forge_->set_routes(R"([{"path": "/api/v1/repos/o/r/issues", "body": "[]"}])");
  std::string base = forge_->url() + "sub/dir/?q=1#f";
  Client with_token = client("s3cret", base);
  ASSERT_TRUE(run<std::vector<Issue>>([&] { return with_token.issue_list("o", "r", IssueStateFilter::all); }));
  Client anonymous = client(std::nullopt, base);
  ASSERT_TRUE(run<std::vector<Issue>>([&] { return anonymous.issue_list("o", "r", IssueStateFilter::closed); }));

  auto seen = test::recorded_requests(*forge_);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v1/repos/o/r/issues?state=all");
  EXPECT_EQ(seen[0].header("user-agent"), "agent/1");
  EXPECT_EQ(seen[0].header("authorization"), "token s3cret");
  EXPECT_EQ(seen[1].target, "/api/v1/repos/o/r/issues?state=closed");
  EXPECT_EQ(seen[1].header("authorization"), std::nullopt);
}

// Mapped statuses depend on the operation. 404 is "not found" for repo, list and issue but
// unexpected for user. 401 and 403 are named for user, and 422 is named for list but not for
// issue. A string message is appended after ": ", while "{}" gives the bare label. Bodies that are
// not JSON, are empty or have the wrong types give NOT_STRUCTURED. Unmapped codes, even 204, give
// "unexpected status code" with the reason phrase, which is empty for 299. X-Total-Count accepts a
// leading "+" and the full signed 64-bit range, but rejects overflow, letters, inner spaces, a
// double sign or an empty value.
TEST_F(ForgejoClientTest, StatusMapping) {
  const std::string ns(NOT_STRUCTURED);
  struct Case {
    std::string op, route, message;
  } cases[] = {
      {"repo", R"({"path": "/api/v1/repos/o/r", "status": 404, "body": "<html>Not here</html>"})", ns},
      {"repo", R"({"path": "/api/v1/repos/o/r", "status": 404, "body": "{}"})", "not found"},
      {"repo", R"({"path": "/api/v1/repos/o/r", "status": 404,
                   "body_json": {"message": "The target couldn't be found.", "errors": [], "url": "https://h/api/swagger"}})",
       "not found: The target couldn't be found."},
      {"repo", R"({"path": "/api/v1/repos/o/r", "status": 404, "body_json": {"errors": "x"}})", ns},
      {"repo", R"({"path": "/api/v1/repos/o/r", "status": 404, "body_json": {"message": 5}})", ns},
      {"repo", R"({"path": "/api/v1/repos/o/r", "status": 404, "body": ""})", ns},
      {"repo", R"({"path": "/api/v1/repos/o/r", "status": 503, "body": "down"})",
       "unexpected status code 503 Service Unavailable"},
      {"repo", R"({"path": "/api/v1/repos/o/r", "status": 204})", "unexpected status code 204 No Content"},
      {"repo", R"({"path": "/api/v1/repos/o/r", "status": 299})", "unexpected status code 299 "},
      {"repo", R"({"path": "/api/v1/repos/o/r", "status": 401, "body": "{}"})",
       "unexpected status code 401 Unauthorized"},
      {"repo", R"({"path": "/api/v1/repos/o/r", "body": "{\"id\": "})", ns},
      {"repo", R"({"path": "/api/v1/repos/o/r", "body": "[]"})", ns},
      {"user", R"({"path": "/api/v1/user", "status": 401, "body_json": {"message": "token is required"}})",
       "unauthorized: token is required"},
      {"user", R"({"path": "/api/v1/user", "status": 401, "body_json": {"message": null, "errors": 5}})",
       "unauthorized"},
      {"user", R"({"path": "/api/v1/user", "status": 403, "body_json": {"message": "no"}})", "access denied: no"},
      {"user", R"({"path": "/api/v1/user", "status": 404, "body": "{}"})", "unexpected status code 404 Not Found"},
      {"list", R"({"path": "/api/v1/repos/o/r/issues", "status": 422, "body_json": {"message": "bad state"}})",
       "validation failed: bad state"},
      {"list", R"({"path": "/api/v1/repos/o/r/issues", "status": 404, "body": "{}"})", "not found"},
      {"list", R"({"path": "/api/v1/repos/o/r/issues", "body": "[]"})", ""},
      {"list", R"({"path": "/api/v1/repos/o/r/issues", "body": "[]", "headers": [["X-Total-Count", "+5"]]})", ""},
      {"list",
       R"({"path": "/api/v1/repos/o/r/issues", "body": "[]", "headers": [["x-total-count", "-9223372036854775808"]]})",
       ""},
      {"list",
       R"({"path": "/api/v1/repos/o/r/issues", "body": "[]", "headers": [["X-Total-Count", "9223372036854775808"]]})",
       ns},
      {"list", R"({"path": "/api/v1/repos/o/r/issues", "body": "[]", "headers": [["X-Total-Count", "abc"]]})", ns},
      {"list", R"({"path": "/api/v1/repos/o/r/issues", "body": "[]", "headers": [["X-Total-Count", "1 2"]]})", ns},
      {"list", R"({"path": "/api/v1/repos/o/r/issues", "body": "[]", "headers": [["X-Total-Count", "+-1"]]})", ns},
      {"list", R"({"path": "/api/v1/repos/o/r/issues", "body": "[]", "headers": [["X-Total-Count", ""]]})", ns},
      {"list", R"({"path": "/api/v1/repos/o/r/issues", "body": "{}"})", ns},
      {"issue", R"({"path": "/api/v1/repos/o/r/issues/1", "status": 404, "body_json": {"message": "gone"}})",
       "not found: gone"},
      {"issue", R"({"path": "/api/v1/repos/o/r/issues/1", "status": 422, "body": "{}"})",
       "unexpected status code 422 Unprocessable Entity"},
  };
  // op and route are streamed so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.op, c.route), c.message) << c.op << " " << c.route;
}

// Deeply nested bodies (200000 repetitions), trailing data, a lone surrogate escape and a wrongly
// typed field all fail as NOT_STRUCTURED. A 10,000,000-byte body truncated at 5,000,000 bytes
// gives a body error naming the URL. A redirect back to the same path is reported as a redirect
// error.
TEST_F(ForgejoClientTest, HostileAnswersFailClearly) {
  const std::string ns(NOT_STRUCTURED);
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  struct Case {
    std::string route, message;
  } cases[] = {
      {R"({"path": "/api/v1/user", "body": "not json"})", ns},
      {R"({"path": "/api/v1/user", "body": "{\"login\": \"a\"} trailing"})", ns},
      {R"({"path": "/api/v1/user", "body_repeat": ["[", 200000]})", ns},
      {R"({"path": "/api/v1/user", "body": "{\"login\": \"\udcff\"}"})", ns},
      {R"({"path": "/api/v1/user", "body_json": {"id": "1", "avatar_url": null, "created": null,
          "html_url": null, "last_login": null}})",
       ns},
      {R"({"path": "/api/v1/user", "body_repeat": ["{\"a\":", 200000]})", ns},
      {R"({"path": "/api/v1/user", "body_repeat": ["0123456789", 1000000], "truncate": 5000000})",
       "request or response body error for url (" + forge_->url() + "api/v1/user)"},
      {R"({"path": "/api/v1/user", "status": 302, "headers": [["Location", "/api/v1/user"]]})",
       "error following redirect for url (" + forge_->url() + "api/v1/user)"},
  };
  // Only the first 120 characters are shown, since the repeated-body routes can be long.
  for (const auto& c : cases) EXPECT_EQ(outcome("user", c.route), c.message) << c.route.substr(0, 120);
}

// expires_in must be a non-negative integer that fits in 32 bits: 4294967295 passes, while
// 4294967296, -1 and 1.5 fail. A duplicated key fails, and extra fields are ignored. Only status
// 200 succeeds. A 400 needs error_description to give "api error:"; otherwise the body counts as
// undecodable.
TEST_F(ForgejoClientTest, TokenExchange) {
  struct Case {
    std::string route, message;
  } cases[] = {
      {R"({"status": 200, "body_json": {"access_token": "A", "refresh_token": "R", "token_type": "bearer",
          "expires_in": 4294967295, "extra": [1]}})",
       ""},
      {R"({"status": 200, "body_json": {"access_token": "A", "refresh_token": "R", "token_type": "bearer"}})",
       "error decoding response body"},
      {R"({"status": 200, "body": "{\"access_token\": \"A\", \"access_token\": \"B\", \"refresh_token\": \"R\", \"token_type\": \"t\", \"expires_in\": 1}"})",
       "error decoding response body"},
      {R"({"status": 200, "body_json": {"access_token": "A", "refresh_token": "R", "token_type": "t", "expires_in": -1}})",
       "error decoding response body"},
      {R"({"status": 200, "body_json": {"access_token": "A", "refresh_token": "R", "token_type": "t", "expires_in": 1.5}})",
       "error decoding response body"},
      {R"({"status": 200, "body_json": {"access_token": "A", "refresh_token": "R", "token_type": "t", "expires_in": 4294967296}})",
       "error decoding response body"},
      {R"({"status": 200, "body_json": {"access_token": 1, "refresh_token": "R", "token_type": "t", "expires_in": 1}})",
       "error decoding response body"},
      {R"({"status": 201, "body_json": {"access_token": "A", "refresh_token": "R", "token_type": "t", "expires_in": 1}})",
       "unexpected status code 201 Created"},
      {R"({"status": 400, "body_json": {"error": "invalid_grant", "error_description": "refresh token is invalid"}})",
       "api error: refresh token is invalid"},
      {R"({"status": 400, "body_json": {"error": "invalid_grant"}})", "error decoding response body"},
      {R"({"status": 401, "body": "<html>nope</html>"})", "error decoding response body"},
      {R"({"status": 500, "body": "{}"})", "unexpected status code 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    std::string route = c.route;
    // The path and method are inserted after each route's opening brace. With the base path
    // "forge/", this shows the token endpoint is resolved against the base path, unlike the API
    // calls.
    route.insert(1, R"("path": "/forge/login/oauth/access_token", "method": "POST", )");
    forge_->set_routes("[" + route + "]");
    Client api = client(std::nullopt, forge_->url() + "forge/");
    auto answer = run<TokenAnswer>([&] { return api.exchange_refresh_token("old\"refresh", "client-1"); });
    EXPECT_EQ(answer ? "" : answer.error().message(), c.message) << c.route;
    if (answer) {
      EXPECT_EQ(answer->access_token, "A");
      EXPECT_EQ(answer->refresh_token, "R");
      EXPECT_EQ(answer->expires_in, 4294967295u);
    }
  }
  // seen[0] is the first case's request. Its JSON body escapes the quote inside the refresh token
  // and sends an empty client_secret. No authorization is sent, since this client has no token.
  auto seen = test::recorded_requests(*forge_);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(
      seen[0].body,
      R"({"grant_type":"refresh_token","refresh_token":"old\"refresh","client_id":"client-1","client_secret":""})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("user-agent"), "agent/1");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
}

// A refused grant keeps the answer's "error" beside the unchanged message;
// an "error" of another kind is ignored as before.
TEST(TokenAnswer, RefusalKeepsTheErrorCode) {
  struct Case {
    int status;
    std::string body, message, code;
  } cases[] = {
      {400, R"({"error": "invalid_grant", "error_description": "gone"})", "api error: gone", "invalid_grant"},
      {401, R"({"error_description": "gone", "error": "invalid_client"})", "api error: gone", "invalid_client"},
      {400, R"({"error": 7, "error_description": "gone"})", "api error: gone", ""},
      {400, R"({"error": "invalid_grant"})", "error decoding response body", ""},
      {500, R"({"error": "invalid_grant", "error_description": "gone"})",
       "unexpected status code 500 Internal Server Error", ""},
  };
  for (const auto& c : cases) {
    std::string code;
    auto answer = read_token_answer(c.status, c.body, &code);
    ASSERT_FALSE(answer.has_value()) << c.body;
    EXPECT_EQ(answer.error().message(), c.message) << c.body;
    EXPECT_EQ(code, c.code) << c.body;
  }
}

// With no trailing slash, the base's last segment "forge" is replaced, so the endpoint lands at
// the root. The 500 answer's result is ignored; only the target matters.
TEST_F(ForgejoClientTest, TokenEndpointReplacesTheLastSegmentOfABaseWithoutSlash) {
  forge_->set_routes(R"([{"path": "/login/oauth/access_token", "status": 500}])");
  Client api = client(std::nullopt, forge_->url() + "forge");
  run<TokenAnswer>([&] { return api.exchange_refresh_token("r", "c"); });
  auto seen = test::recorded_requests(*forge_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/login/oauth/access_token");
}

}  // namespace
}  // namespace qm::forgejo
