#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include <fmt/format.h>

#include "lib/httpclient/client.hpp"
#include "lib/httpclient/proxy.hpp"
#include "tests/httpclient/client_fixture.hpp"
#include "tests/support/fake_forge.hpp"
#include "tests/support/posix_compat.hpp"
#include "tests/support/temp_home.hpp"

namespace qm::httpclient {
namespace {

TEST_F(HttpClientTest, SendsHeadersAndBodyAndReadsTheWholeAnswer) {
  forge_->set_routes(R"([{"path": "/x", "method": "POST", "status": 201,
    "headers": [["X-Total-Count", "7"], ["Content-Type", "application/json"]],
    "body_repeat": ["0123456789", 300000]}])");
  Request r = get("x?a=b");
  r.method = "POST";
  r.headers.add("user-agent", "agent/1.0");
  r.headers.add("Content-Type", "application/json");
  r.body = R"({"k":"v"})";
  auto answer = send(r);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body.size(), 3000000u);
  EXPECT_EQ(answer->headers.first("x-total-count"), "7");
  EXPECT_EQ(answer->headers.first("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(answer->headers.first("x-missing"));

  std::string seen = forge_->requests_json();
  EXPECT_NE(seen.find(R"("method": "POST", "target": "/x?a=b")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"(["user-agent", "agent/1.0"])"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("body": "{\"k\":\"v\"}")"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Expect"), std::string::npos) << seen;
}

TEST_F(HttpClientTest, FailuresNameTheStepAndTheUrl) {
  forge_->set_routes(R"([
    {"path": "/truncated", "body": "0123456789", "truncate": 4},
    {"path": "/dropped", "drop": true},
    {"path": "/loop", "status": 302, "headers": [["Location", "/loop"]]},
    {"path": "/ftp", "status": 301, "headers": [["Location", "ftp://127.0.0.1/x"]]}
  ])");
  std::string base = forge_->url();
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {base + "truncated", "request or response body error for url (" + base + "truncated)"},
      {base + "dropped", "error sending request for url (" + base + "dropped)"},
      {base + "loop", "error following redirect for url (" + base + "loop)"},
      {base + "ftp", "error following redirect for url (ftp://127.0.0.1/x)"},
      {"http://127.0.0.1:1/", "error sending request for url (http://127.0.0.1:1/)"},
      // The password never reaches a message.
      {"http://user:secret@127.0.0.1:1/p", "error sending request for url (http://127.0.0.1:1/p)"},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = c.url;
    auto answer = send(r);
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error().message(), c.message);
  }
}

TEST_F(HttpClientTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  Request r = get("x");
  r.headers.add("Authorization", "token a\r\nX-Injected: 1");
  auto answer = send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "builder error for url (" + forge_->url() + "x)");
  EXPECT_EQ(answer.error().render().find("X-Injected"), std::string::npos);
  EXPECT_EQ(forge_->requests_json(), "[]");
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
  std::string routes = "[";
  for (int i = 0; i < 11; ++i) {
    routes += fmt::format(R"({{"path": "/r{}", "status": 307, "headers": [["Location", "/r{}"]]}},)", i, i + 1);
  }
  routes += R"({"path": "/r11", "body": "end"}])";
  forge_->set_routes(routes);
  auto ten = send(get("r1"));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "end");
  EXPECT_EQ(ten->url, forge_->url() + "r11");
  auto eleven = send(get("r0"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "error following redirect for url (" + forge_->url() + "r11)");
}

TEST_F(HttpClientTest, RedirectKeepsAuthorizationOnlyForTheSameOrigin) {
  std::string other = fmt::format("http://localhost:{}/target", forge_->port());
  forge_->set_routes(fmt::format(R"([
    {{"path": "/same", "status": 302, "headers": [["Location", "/target"]]}},
    {{"path": "/other", "status": 302, "headers": [["Location", "{}"]]}},
    {{"path": "/post", "status": 303, "headers": [["Location", "/target"]]}},
    {{"path": "/target", "body": "ok"}}
  ])",
                                 other));
  for (std::string path : {"same", "other"}) {
    forge_->clear_requests();
    Request r = get(path);
    r.headers.add("Authorization", "token sekrit");
    auto answer = send(r);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, "ok");
    std::string seen = forge_->requests_json();
    auto target = seen.find(R"("path": "/target")");
    ASSERT_NE(target, std::string::npos) << seen;
    bool sent_to_target = seen.find("token sekrit", target) != std::string::npos;
    EXPECT_EQ(sent_to_target, path == "same") << seen;
  }

  forge_->clear_requests();
  Request post = get("post");
  post.method = "POST";
  post.body = "payload";
  post.headers.add("Content-Type", "application/json");
  ASSERT_TRUE(send(post));
  std::string seen = forge_->requests_json();
  auto target = seen.find(R"("method": "GET", "target": "/target")");
  ASSERT_NE(target, std::string::npos) << seen;
  EXPECT_EQ(seen.find("payload", target), std::string::npos) << seen;
}

TEST_F(HttpClientTest, AbandonedCallStopsItsTransfer) {
  // The fake would answer after a minute; the test finishes only if the
  // cancellation ends the transfer.
  forge_->set_routes(R"([{"path": "/slow", "delay_ms": 60000, "body": "late"}])");
  using namespace asio::experimental::awaitable_operators;
  bool timer_won = false;
  auto body = [&]() -> asio::awaitable<Result<void>> {
    auto client = Client::build();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto exchange = client->send(get("slow"));
    auto either = std::move(exchange) || timer.async_wait(asio::use_awaitable);
    auto outcome = co_await std::move(either);
    timer_won = outcome.index() == 1;
    co_return Result<void>{};
  };
  ASSERT_TRUE(runtime_->block_on(body()));
  EXPECT_TRUE(timer_won);

  // Cancelled while it waits for the answer, a call ends with that step's
  // failure.
  std::optional<Result<Response>> out;
  auto cancelled = [&]() -> asio::awaitable<Result<void>> {
    auto executor = co_await asio::this_coro::executor;
    auto client = Client::build();
    asio::cancellation_signal signal;
    asio::co_spawn(executor, client->send(get("slow")),
                   asio::bind_cancellation_slot(signal.slot(),
                                                [&](std::exception_ptr, Result<Response> r) { out = std::move(r); }));
    asio::steady_timer timer(executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
    signal.emit(asio::cancellation_type::terminal);
    while (!out) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return Result<void>{};
  };
  ASSERT_TRUE(runtime_->block_on(cancelled()));
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().message(), "error sending request for url (" + forge_->url() + "slow)");
}

TEST_F(HttpClientTest, CallsAtOnceEachGetTheirOwnAnswer) {
  constexpr int CALLS = 24;
  std::string routes = "[";
  for (int i = 0; i < CALLS; ++i) {
    routes += fmt::format(R"({{"path": "/c{}", "delay_ms": {}, "body": "answer {}"}}{})", i, 10 * (i % 5), i,
                          i + 1 < CALLS ? "," : "]");
  }
  forge_->set_routes(routes);
  std::vector<std::optional<Result<Response>>> answers(CALLS);
  auto body = [&]() -> asio::awaitable<Result<void>> {
    auto executor = co_await asio::this_coro::executor;
    auto client = Client::build();
    int finished = 0;
    for (int i = 0; i < CALLS; ++i) {
      Request r = get("c" + std::to_string(i));
      r.headers.add("X-Call", std::to_string(i));
      asio::co_spawn(executor, client->send(std::move(r)), [&, i](std::exception_ptr, Result<Response> answer) {
        answers[i] = std::move(answer);
        ++finished;
      });
    }
    asio::steady_timer timer(executor);
    while (finished < CALLS) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return Result<void>{};
  };
  ASSERT_TRUE(runtime_->block_on(body()));
  for (int i = 0; i < CALLS; ++i) {
    ASSERT_TRUE(answers[i] && *answers[i]) << i;
    EXPECT_EQ((*answers[i])->body, "answer " + std::to_string(i));
    EXPECT_EQ((*answers[i])->url, forge_->url() + "c" + std::to_string(i));
  }
  std::string seen = forge_->requests_json();
  for (int i = 0; i < CALLS; ++i) {
    std::string sent = fmt::format(R"("target": "/c{}", )", i);
    auto at = seen.find(sent);
    ASSERT_NE(at, std::string::npos) << sent;
    std::string entry = seen.substr(at, seen.find(R"("target": )", at + 1) - at);
    EXPECT_NE(entry.find(fmt::format(R"(["X-Call", "{}"])", i)), std::string::npos) << entry;
  }
}

TEST_F(HttpClientTest, RefusesACertificateTheSystemDoesNotTrust) {
  const std::string tls_dir = QM_TESTDATA_DIR "/tls/";
  test::FakeForge tls("", {"--tls-cert", tls_dir + "untrusted-cert.pem", "--tls-key", tls_dir + "untrusted-key.pem"});
  Request r;
  r.url = fmt::format("https://127.0.0.1:{}/x", tls.port());
  auto answer = send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "error sending request for url (" + r.url + ")");
  ASSERT_FALSE(answer.error().causes().empty());
  EXPECT_NE(answer.error().causes()[0].find("certificate"), std::string::npos) << answer.error().causes()[0];
}

TEST(ReasonPhrase, StandardPhrasesAndNone) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(201), "Created");
  EXPECT_EQ(reason_phrase(204), "No Content");
  EXPECT_EQ(reason_phrase(422), "Unprocessable Entity");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(reason_phrase(999), "");
}

TEST(ProxySettings, LowerCaseWinsAndAllProxyIsTheFallback) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme, proxy, no_proxy;
  } cases[] = {
      {{}, "http", "", ""},
      {{{"HTTP_PROXY", "http://upper:1"}}, "http", "http://upper:1", ""},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, "http", "http://lower:1", ""},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://upper:1"}}, "http", "http://upper:1", ""},
      {{{"HTTP_PROXY", "http://h:1"}}, "https", "", ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "http://a:1"}}, "https", "http://s:1", ""},
      {{{"ALL_PROXY", "http://a:1"}, {"NO_PROXY", "x.test"}}, "http", "http://a:1", "x.test"},
      {{{"NO_PROXY", "upper"}, {"no_proxy", "lower"}}, "http", "", "lower"},
  };
  for (const auto& c : cases) {
    auto s = proxy_settings(c.scheme, [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.proxy, c.proxy) << c.scheme;
    EXPECT_EQ(s.no_proxy, c.no_proxy) << c.scheme;
  }
}

TEST(BypassesProxy, MatchesNamesAndWhatLiesBelowThemAndAddressesExactly) {
  struct Case {
    std::string host, no_proxy;
    bool bypass;
  } cases[] = {
      {"forge.example", "", false},
      {"forge.example", "*", true},
      {"forge.example", "forge.example", true},
      {"FORGE.Example", "forge.EXAMPLE", true},
      {"api.forge.example", "forge.example", true},
      {"api.forge.example", ".forge.example", true},
      {"forge.example", ".forge.example", true},
      {"forge.example.", "forge.example", true},
      // A suffix that does not begin at a dot is another name.
      {"notforge.example", "forge.example", false},
      {"forge.example", "api.forge.example", false},
      {"forge.example", "other.example, forge.example", true},
      {"forge.example", "other.example forge.example", true},
      {"forge.example", " , other.example,", false},
      // "*" exempts everything only as the whole list.
      {"forge.example", "*.example", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "0.0.1", false},
      {"127.0.0.1", "localhost", false},
      {"[::1]", "::1", true},
      {"::1", "::2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypasses_proxy(c.host, c.no_proxy), c.bypass) << c.host << " / " << c.no_proxy;
  }
}

TEST(ParseProxy, SplitsSchemeCredentialsHostAndPort) {
  struct Case {
    std::string setting;
    std::optional<ProxyServer> server;
  } cases[] = {
      {"http://proxy.test:3128", ProxyServer{"http", "proxy.test", "3128", "", ""}},
      {"proxy.test", ProxyServer{"http", "proxy.test", "1080", "", ""}},
      {"HTTP://proxy.test:8080/", ProxyServer{"HTTP", "proxy.test", "8080", "", ""}},
      {"socks5://proxy.test", ProxyServer{"socks5", "proxy.test", "1080", "", ""}},
      {"http://us%40r:p%3Ass@proxy.test:1", ProxyServer{"http", "proxy.test", "1", "us@r", "p:ss"}},
      {"http://user@proxy.test:1", ProxyServer{"http", "proxy.test", "1", "user", ""}},
      {"http://[::1]:3128", ProxyServer{"http", "[::1]", "3128", "", ""}},
      {"http://[::1]", ProxyServer{"http", "[::1]", "1080", "", ""}},
      {"http://", std::nullopt},
      {"http://proxy.test:port", std::nullopt},
  };
  for (const auto& c : cases) {
    auto server = parse_proxy(c.setting);
    ASSERT_EQ(server.has_value(), c.server.has_value()) << c.setting;
    if (!server) continue;
    EXPECT_EQ(server->scheme, c.server->scheme) << c.setting;
    EXPECT_EQ(server->host, c.server->host) << c.setting;
    EXPECT_EQ(server->port, c.server->port) << c.setting;
    EXPECT_EQ(server->user, c.server->user) << c.setting;
    EXPECT_EQ(server->password, c.server->password) << c.setting;
  }
}

TEST_F(HttpClientTest, UpperCaseHttpProxyIsHonouredAndNoProxyRespected) {
  test::FakeForge proxy;
  forge_->set_routes(R"([{"path": "/p", "body": "direct"}])");
  proxy.set_routes(R"([{"path": "/p", "body": "via proxy"}])");
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  // The proxy goes by another name than the server: a WinHTTP that finds
  // the proxy's own host in the URL sends no absolute target.
  ::setenv("HTTP_PROXY", fmt::format("http://localhost:{}", proxy.port()).c_str(), 1);
  ::unsetenv("NO_PROXY");
  auto proxied = send(get("p"));
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  auto direct = send(get("p"));
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(proxied && direct);
  EXPECT_EQ(proxied->body, "via proxy");
  EXPECT_EQ(direct->body, "direct");
#ifdef _WIN32
  // WinHTTP names the port in the absolute form it sends a proxy.
  const std::string target = fmt::format("http://127.0.0.1:{}/p", forge_->port());
#else
  const std::string target = forge_->url() + "p";
#endif
  EXPECT_NE(proxy.requests_json().find(R"("target": ")" + target + "\""), std::string::npos) << proxy.requests_json();
}

}  // namespace
}  // namespace qm::httpclient
