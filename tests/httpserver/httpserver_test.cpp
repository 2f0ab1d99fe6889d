#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/httpserver/router.hpp"
#include "lib/httpserver/socket_addr.hpp"
#include "tests/raw_http/served_app.hpp"
#include "tests/support/os_error.hpp"
#include "tests/raw_http/raw_http.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qm::http::Handler;
using qm::http::Request;
using qm::http::Response;
using qm::test::RawConnection;
using qm::test::run_command;

// curl and nghttp run on the Linux side only; under Wine the .exe's own
// tests (tests/windows) speak h2c to the server.
#ifdef _WIN32
#define SKIP_WITHOUT_OUTSIDE_CLIENTS() GTEST_SKIP() << "no outside HTTP client on Windows"
#else
#define SKIP_WITHOUT_OUTSIDE_CLIENTS() (void)0
#endif
using qm::test::ServedApp;

// Answers with what it saw: method, path, authority, the first X-Test
// header, and the body when the request asks for it with X-Read-Body.
Handler echo_app() {
  return [](Request& req) -> asio::awaitable<Response> {
    std::string body;
    if (req.headers.first("x-read-body")) {
      auto b = co_await req.read_body();
      if (!b) co_return Response::text(500, "read failed: " + b.error().message());
      body = *b;
    }
    auto res = Response::text(
        200, fmt::format("{} {} [{}] x-test={} body={}", req.method, req.path(), req.authority,
                         req.headers.first("X-TEST").value_or("-"), body));
    res.headers.add("X-Answer", "yes");
    co_return res;
  };
}

// A streamed answer: `first` at once, then a tick per `period`, and the end
// after `count` ticks or when cancelled. It holds `alive` until dropped.
qm::http::BodyStream ticking(std::string first, std::chrono::milliseconds period, int count,
                             std::shared_ptr<int> alive = nullptr) {
  auto sent = std::make_shared<int>(0);
  return [=]() -> asio::awaitable<std::optional<std::string>> {
    (void)alive;
    if (*sent == 0) {
      ++*sent;
      co_return first;
    }
    if (*sent > count) co_return std::nullopt;
    asio::steady_timer t(co_await asio::this_coro::executor, period);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return fmt::format("tick{}", (*sent)++);
  };
}

TEST(SocketAddr, ParsesOnlyIpSocketAddresses) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> display;  // nothing: refused
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:9000", "[::1]:9000"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[FE80::1%2]:80", "[fe80::1%2]:80"},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
      {"[2001:db8:0:0:1:0:0:1]:5", "[2001:db8::1:0:0:1]:5"},
      {"127.0.0.1:08080", "127.0.0.1:8080"},
      {"localhost:8080", std::nullopt},
      {" 127.0.0.1:8080", std::nullopt},
      {"127.0.0.1:8080 ", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"1.2.3.4.5:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[::1%]:80", std::nullopt},
      {"[::1%eth0]:80", std::nullopt},
      {"[ ::1]:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = qm::http::parse_socket_addr(c.text);
    if (c.display) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->display(), *c.display) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    }
  }
}

TEST(Router, NestsOneServiceAtItsPathAndLaysMiddlewareOverEveryRoute) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  qm::http::Router router;
  router.nest("/mcp", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "service"); });
  router.layer([seen](Request& req, const Handler& next) -> asio::awaitable<Response> {
    ++*seen;
    if (req.headers.first("x-deny")) co_return Response::empty(401);
    co_return co_await next(req);
  });
  ServedApp served(std::move(router).into_handler());

  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"/mcp", 200, "service"},          {"/mcp/", 200, "service"},   {"/mcp/a/b?x=1", 200, "service"},
      {"/mcp?session=1", 200, "service"}, {"/mcpx", 404, ""},          {"/", 404, ""},
      {"/other/mcp", 404, ""},           {"http://localhost/mcp/x", 200, "service"}, {"*", 404, ""},
  };
  int requests = 0;
  for (const auto& c : cases) {
    auto r = qm::test::exchange(served.port(), qm::test::build_request("GET", c.target, {{"Host", "localhost"}}));
    ++requests;
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    // The middleware refuses on every path, the not-found answer included.
    auto denied = qm::test::exchange(
        served.port(), qm::test::build_request("GET", c.target, {{"Host", "localhost"}, {"X-Deny", "1"}}));
    ++requests;
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 401) << c.target;
  }
  EXPECT_EQ(seen->load(), requests);
}

TEST(Http1, ServesRequestsInTurnOnOneConnection) {
  ServedApp served(echo_app());
  RawConnection c(served.port());
  ASSERT_TRUE(c.send(qm::test::build_request("GET", "/a?q", {{"Host", "x"}, {"x-test", "one"}, {"X-Test", "two"}}) +
                     qm::test::build_request("POST", "/b", {{"Host", "x"}, {"X-Read-Body", "1"}}, "payload")));
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /a [] x-test=one body=");
  EXPECT_EQ(first->header("x-answer"), "yes");
  auto second = c.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST /b [] x-test=- body=payload");
}

TEST(Http1, AnswersHeadWithoutABodyAndKeepsTheConnectionInStep) {
  ServedApp served(echo_app());
  RawConnection c(served.port());
  ASSERT_TRUE(c.send(qm::test::build_request("HEAD", "/h", {{"Host", "x"}}) +
                     qm::test::build_request("GET", "/g", {{"Host", "x"}})));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), std::to_string(std::string_view("HEAD /h [] x-test=- body=").size()));
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /g [] x-test=- body=");
}

TEST(Http1, ReadsChunkedBodiesAndAnswersExpectContinue) {
  ServedApp served(echo_app());
  RawConnection c(served.port());
  ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nHost: x\r\nX-Read-Body: 1\r\nTransfer-Encoding: chunked\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(c.send("3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /c [] x-test=- body=abcdefg");
}

TEST(Http1, AnUnreadBodyIsNotReadAndTheConnectionCloses) {
  ServedApp served(echo_app());
  RawConnection c(served.port());
  // Announces a body it never sends: only reading it would wait.
  ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.wait_closed());
}

TEST(Http1, RefusesMalformedAndOversizedHeadsAndKeepsServing) {
  ServedApp served(echo_app());
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02 not http\r\n\r\n", 400},
      {"megabyte header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-Test: a\x01b\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConnection conn(served.port());
    conn.send(c.bytes);
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_TRUE(conn.wait_closed()) << c.name;
  }
  {
    // A truncated request, then the client goes away.
    RawConnection conn(served.port());
    conn.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Le");
  }
  auto ok = qm::test::exchange(served.port(), qm::test::build_request("GET", "/", {{"Host", "x"}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(Http1, StreamsAnswersInChunksAndDropsTheProducerWhenThePeerLeaves) {
  // The endless producer's lifetime, seen through a weak reference.
  auto producer_alive = std::make_shared<std::pair<std::mutex, std::weak_ptr<int>>>();
  ServedApp served([producer_alive](Request& req) -> asio::awaitable<Response> {
    Response res;
    res.headers.add("Content-Type", "text/event-stream");
    if (req.path() == "/endless") {
      auto alive = std::make_shared<int>(0);
      std::lock_guard lock(producer_alive->first);
      producer_alive->second = alive;
      res.stream = ticking("first", 1h, 1000, alive);
    } else {
      res.stream = ticking("first", 10ms, 2);
    }
    co_return res;
  });
  auto expired = [&] {
    std::lock_guard lock(producer_alive->first);
    return producer_alive->second.expired();
  };

  RawConnection c(served.port());
  ASSERT_TRUE(c.send(qm::test::build_request("GET", "/short", {{"Host", "x"}})));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("transfer-encoding"), "chunked");
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  EXPECT_EQ(r->body, "firsttick1tick2");

  {
    RawConnection endless(served.port());
    ASSERT_TRUE(endless.send(qm::test::build_request("GET", "/endless", {{"Host", "x"}})));
    auto head = endless.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(endless.read_chunk(), "first");
  }
  for (int i = 0; i < 200 && !expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(expired()) << "the producer still waits for a peer that left";
}

TEST(Http2, ServesCleartextHttp2WithPriorKnowledge) {
  SKIP_WITHOUT_OUTSIDE_CLIENTS();
  ServedApp served(echo_app());
  auto base = fmt::format("http://127.0.0.1:{}", served.port());
  auto get = run_command(fmt::format("curl -s -i --http2-prior-knowledge -H 'X-Test: h2' '{}/a/b?c'", base));
  EXPECT_NE(get.find("HTTP/2 200"), std::string::npos) << get;
  EXPECT_NE(get.find("x-answer: yes"), std::string::npos) << get;
  EXPECT_NE(get.find(fmt::format("GET /a/b [127.0.0.1:{}] x-test=h2 body=", served.port())), std::string::npos)
      << get;

  std::string big(200 * 1024, 'z');
  auto file = std::string(::testing::TempDir()) + "/h2_body";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  auto post = run_command(fmt::format(
      "curl -s --http2-prior-knowledge -H 'X-Read-Body: 1' --data-binary @{} '{}/p'", file, base));
  EXPECT_EQ(post, "POST /p [127.0.0.1:" + std::to_string(served.port()) + "] x-test=- body=" + big);

  // Two requests on one connection (nghttp multiplexes them).
  auto both = run_command(fmt::format("nghttp '{0}/one' '{0}/two'", base));
  EXPECT_NE(both.find("GET /one"), std::string::npos) << both;
  EXPECT_NE(both.find("GET /two"), std::string::npos) << both;
}

TEST(Http2, StreamsAnswers) {
  SKIP_WITHOUT_OUTSIDE_CLIENTS();
  ServedApp served([](Request&) -> asio::awaitable<Response> {
    Response res;
    res.stream = ticking("first", 10ms, 3);
    co_return res;
  });
  auto out = run_command(fmt::format("curl -s --http2-prior-knowledge http://127.0.0.1:{}/s", served.port()));
  EXPECT_EQ(out, "firsttick1tick2tick3");
}

TEST(Http2, DropsTheProducerOfAStreamTheClientLeaves) {
  SKIP_WITHOUT_OUTSIDE_CLIENTS();
  auto producer_alive = std::make_shared<std::pair<std::mutex, std::weak_ptr<int>>>();
  ServedApp served([producer_alive](Request&) -> asio::awaitable<Response> {
    auto alive = std::make_shared<int>(0);
    {
      std::lock_guard lock(producer_alive->first);
      producer_alive->second = alive;
    }
    Response res;
    res.stream = ticking("first", 1h, 1000, alive);
    co_return res;
  });
  auto out = run_command(
      fmt::format("curl -s --max-time 1 --http2-prior-knowledge http://127.0.0.1:{}/endless", served.port()));
  EXPECT_EQ(out, "first");
  auto expired = [&] {
    std::lock_guard lock(producer_alive->first);
    return producer_alive->second.expired();
  };
  for (int i = 0; i < 200 && !expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(expired()) << "the producer still waits for a client that left";
}

TEST(Shutdown, ClosesIdleConnectionsAndFinishesExchangesInProgress) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  ServedApp served([release, started](Request& req) -> asio::awaitable<Response> {
    if (req.path() == "/slow") {
      started->store(true);
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!release->load()) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_return Response::text(200, "done");
  });
  RawConnection idle(served.port());
  RawConnection busy(served.port());
  ASSERT_TRUE(busy.send(qm::test::build_request("GET", "/slow", {{"Host", "x"}})));
  // The exchange must be in progress before the stop, however slow the machine.
  for (int i = 0; i < 500 && !started->load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started->load());

  served.stop();
  EXPECT_TRUE(idle.wait_closed(2s));
  // The exchange in progress holds the server open until it is done.
  EXPECT_FALSE(served.finished(100ms));
  release->store(true);
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(busy.wait_closed(2s));
  EXPECT_EQ(served.finished(5s), true);
  EXPECT_THROW(RawConnection{served.port()}, std::runtime_error);
}

TEST(Shutdown, SendsGoawayOnHttp2AndWaitsForOpenStreams) {
  SKIP_WITHOUT_OUTSIDE_CLIENTS();
  auto started = std::make_shared<std::atomic<bool>>(false);
  ServedApp served([started](Request&) -> asio::awaitable<Response> {
    started->store(true);
    Response res;
    res.stream = ticking("first", 100ms, 5);
    co_return res;
  });
  std::string out;
  std::thread client([&] {
    out = run_command(fmt::format("curl -s --http2-prior-knowledge http://127.0.0.1:{}/s", served.port()));
  });
  for (int i = 0; i < 500 && !started->load(); ++i) std::this_thread::sleep_for(10ms);
  served.stop();
  client.join();
  EXPECT_EQ(out, "firsttick1tick2tick3tick4tick5");
  EXPECT_EQ(served.finished(5s), true);
}

TEST(Listener, ReportsTheSystemErrorWhenThePortIsTaken) {
  ServedApp served(echo_app());
  auto addr = *qm::http::parse_socket_addr(fmt::format("127.0.0.1:{}", served.port()));
  auto second = qm::http::Listener::bind(served.runtime().executor(), addr);
  ASSERT_FALSE(second);
  constexpr int WSAEADDRINUSE_CODE = 10048;
  qm::test::expect_os_error(second.error().message(), "Address already in use (os error 98)", WSAEADDRINUSE_CODE);
}

}  // namespace
