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
    auto res = Response::text(200, fmt::format("{} {} [{}] x-test={} body={}", req.method, req.path(), req.authority,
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
  return [=]() -> asio::awaitable<std::optional<qm::http::BodyChunk>> {
    (void)alive;
    if (*sent == 0) {
      ++*sent;
      co_return qm::http::BodyChunk{first};
    }
    if (*sent > count) co_return std::nullopt;
    asio::steady_timer t(co_await asio::this_coro::executor, period);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return qm::http::BodyChunk{fmt::format("tick{}", (*sent)++)};
  };
}

// Sees whether the producer of the last streamed answer was dropped: the
// handler gives the stream what track() returns.
class ProducerWatch {
 public:
  std::shared_ptr<int> track() {
    auto alive = std::make_shared<int>(0);
    std::lock_guard lock(m_);
    last_ = alive;
    fresh_ = true;
    return alive;
  }
  // Whether a producer made since the last true answer is gone within
  // `within` (it may not be made yet when the call starts).
  bool dropped(std::chrono::milliseconds within = 2s) {
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(m_);
        if (fresh_ && last_.expired()) {
          fresh_ = false;
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex m_;
  std::weak_ptr<int> last_;
  bool fresh_ = false;
};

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
      {"/mcp", 200, "service"},
      {"/mcp/", 200, "service"},
      {"/mcp/a/b?x=1", 200, "service"},
      {"/mcp?session=1", 200, "service"},
      {"/mcpx", 404, ""},
      {"/", 404, ""},
      {"/other/mcp", 404, ""},
      {"http://localhost/mcp/x", 200, "service"},
      {"*", 404, ""},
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
  ASSERT_TRUE(
      c.send("POST /c HTTP/1.1\r\nHost: x\r\nX-Read-Body: 1\r\nTransfer-Encoding: chunked\r\n"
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
  auto producer = std::make_shared<ProducerWatch>();
  ServedApp served([producer](Request& req) -> asio::awaitable<Response> {
    Response res;
    res.headers.add("Content-Type", "text/event-stream");
    if (req.path() == "/endless") res.stream = ticking("first", 1h, 1000, producer->track());
    else res.stream = ticking("first", 10ms, 2);
    co_return res;
  });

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
  EXPECT_TRUE(producer->dropped()) << "the producer still waits for a peer that left";
}

TEST(Http2, ServesCleartextHttp2WithPriorKnowledge) {
  SKIP_WITHOUT_OUTSIDE_CLIENTS();
  ServedApp served(echo_app());
  auto base = fmt::format("http://127.0.0.1:{}", served.port());
  auto get = run_command(fmt::format("curl -s -i --http2-prior-knowledge -H 'X-Test: h2' '{}/a/b?c'", base));
  EXPECT_NE(get.find("HTTP/2 200"), std::string::npos) << get;
  EXPECT_NE(get.find("x-answer: yes"), std::string::npos) << get;
  EXPECT_NE(get.find(fmt::format("GET /a/b [127.0.0.1:{}] x-test=h2 body=", served.port())), std::string::npos) << get;

  std::string big(200 * 1024, 'z');
  auto file = std::string(::testing::TempDir()) + "/h2_body";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  auto post = run_command(
      fmt::format("curl -s --http2-prior-knowledge -H 'X-Read-Body: 1' --data-binary @{} '{}/p'", file, base));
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
  auto producer = std::make_shared<ProducerWatch>();
  ServedApp served([producer](Request&) -> asio::awaitable<Response> {
    Response res;
    res.stream = ticking("first", 1h, 1000, producer->track());
    co_return res;
  });
  auto out = run_command(
      fmt::format("curl -s --max-time 1 --http2-prior-knowledge http://127.0.0.1:{}/endless", served.port()));
  EXPECT_EQ(out, "first");
  EXPECT_TRUE(producer->dropped()) << "the producer still waits for a client that left";
}

TEST(Http2, HandlersThatOutliveTheirConnectionEndHarmlessly) {
  SKIP_WITHOUT_OUTSIDE_CLIENTS();
  // The handler answers only after its client has gone and the connection
  // has closed; its answer, plain or streamed, has nowhere to go.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<int>>(0);
  ServedApp served([release, finished](Request& req) -> asio::awaitable<Response> {
    if (req.path() == "/fast") co_return Response::text(200, "fast");
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!*release) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    ++*finished;
    Response res;
    if (req.path() == "/streamed") res.stream = ticking("first", 1ms, 3);
    else res.body = "late";
    co_return res;
  });
  auto base = fmt::format("http://127.0.0.1:{}", served.port());
  for (const char* path : {"/plain", "/streamed"}) {
    auto out = run_command(fmt::format("curl -s --max-time 0.3 --http2-prior-knowledge '{}{}'", base, path));
    EXPECT_EQ(out, "") << path;
  }
  *release = true;
  for (int i = 0; i < 200 && *finished < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished->load(), 2);
  EXPECT_EQ(run_command(fmt::format("curl -s --http2-prior-knowledge '{}/fast'", base)), "fast");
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
  std::thread client(
      [&] { out = run_command(fmt::format("curl -s --http2-prior-knowledge http://127.0.0.1:{}/s", served.port())); });
  for (int i = 0; i < 500 && !started->load(); ++i) std::this_thread::sleep_for(10ms);
  served.stop();
  client.join();
  EXPECT_EQ(out, "firsttick1tick2tick3tick4tick5");
  EXPECT_EQ(served.finished(5s), true);
}

TEST(Http1, RefusesFramingThatCouldHideARequest) {
  ServedApp served(echo_app());
  const std::string post = "POST /a HTTP/1.1\r\nHost: x\r\nX-Read-Body: 1\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;  // of an accepted request
  };
  const Case cases[] = {
      {"final coding gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400, ""},
      {"final coding identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 400, ""},
      {"chunked before gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunks + smuggled, 400, ""},
      {"no coding", post + "Transfer-Encoding: \r\n\r\n" + smuggled, 400, ""},
      {"length and chunked at once", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 400,
       ""},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, ""},
      {"two equal Host fields", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", 400, ""},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"chunk size beyond 64 bits", post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nabc\r\n", 400, ""},
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks, 200,
       "POST /a [] x-test=- body=abc"},
      {"codings in two fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 200,
       "POST /a [] x-test=- body=abc"},
  };
  for (const auto& c : cases) {
    RawConnection conn(served.port());
    ASSERT_TRUE(conn.send(c.bytes)) << c.name;
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 400) {
      // Nothing after the refusal is served: the connection ends.
      EXPECT_FALSE(conn.read_head(2s)) << c.name;
      EXPECT_TRUE(conn.wait_closed()) << c.name;
      continue;
    }
    EXPECT_EQ(r->body, c.body) << c.name;
    ASSERT_TRUE(conn.send(qm::test::build_request("GET", "/next", {{"Host", "x"}})));
    auto next = conn.read_response();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->body, "GET /next [] x-test=- body=") << c.name;
  }
}

// Every time limit short, so that tests need not wait for the real ones.
qm::http::ServerLimits short_limits() {
  qm::http::ServerLimits limits;
  limits.first_byte_time = limits.header_time = limits.idle_time = limits.body_stall_time = 200ms;
  return limits;
}

TEST(Limits, ClosesHttp1ConnectionsThatHoldBackBytes) {
  ServedApp served(echo_app(), short_limits());
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nX-Read-Body: 1\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<int> status;  // of an answer before the close
  };
  const Case cases[] = {
      {"nothing sent", "", std::nullopt},
      {"half an HTTP/2 preface", "PRI * HTTP/2.0\r\n", std::nullopt},
      {"half a header", "GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"idle after an answer", qm::test::build_request("GET", "/", {{"Host", "x"}}), 200},
      {"a body that stops", post + "Content-Length: 10\r\n\r\nab", std::nullopt},
      {"chunks that stop", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    RawConnection conn(served.port());
    ASSERT_TRUE(conn.send(c.bytes)) << c.name;
    if (c.status) {
      auto r = conn.read_response();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, *c.status) << c.name;
    }
    EXPECT_TRUE(conn.wait_closed(3s)) << c.name;
  }
}

TEST(Limits, SendsGoawayToIdleHttp2ConnectionsAndCloses) {
  namespace h2 = qm::test::h2;
  ServedApp served(echo_app(), short_limits());
  // The same HEADERS frame without END_HEADERS: a CONTINUATION must follow.
  auto unfinished = [](std::string frame) {
    frame[4] = static_cast<char>(frame[4] & ~h2::END_HEADERS);
    return frame;
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool request;  // stream 1 must be ended before the GOAWAY
  };
  const Case cases[] = {
      {"no stream ever", h2::preface(), false},
      {"after an answer", h2::preface() + h2::request(1, "GET", "/", {}, true), true},
      {"a body that stops",
       h2::preface() + h2::request(1, "POST", "/", {{"x-read-body", "1"}}, false) + h2::frame(h2::DATA, 0, 1, "ab"),
       true},
      {"a header block that stops", h2::preface() + unfinished(h2::request(1, "GET", "/", {}, true)), false},
  };
  for (const auto& c : cases) {
    RawConnection conn(served.port());
    ASSERT_TRUE(conn.send(c.bytes)) << c.name;
    bool stream_ended = false;
    std::optional<h2::Frame> f;
    while ((f = h2::read_frame(conn, 3s)) && f->type != h2::GOAWAY) {
      if (f->stream == 1 && (f->type == h2::RST_STREAM || (f->flags & h2::END_STREAM))) stream_ended = true;
    }
    ASSERT_TRUE(f) << c.name << ": no GOAWAY";
    EXPECT_EQ(stream_ended, c.request) << c.name;
    EXPECT_TRUE(conn.wait_closed(3s)) << c.name;
  }
}

TEST(Limits, LeaveSlowAnswersStreamsAndTricklingBodiesAlone) {
  ServedApp served(
      [](Request& req) -> asio::awaitable<Response> {
        if (req.path() == "/slow") {
          asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
          co_await t.async_wait(asio::use_awaitable);
          co_return Response::text(200, "done");
        }
        if (req.path() == "/body") {
          auto body = co_await req.read_body();
          co_return Response::text(200, body.value_or("failed"));
        }
        Response res;
        res.stream = ticking("first", 300ms, 3);
        co_return res;
      },
      short_limits());

  RawConnection c(served.port());
  ASSERT_TRUE(c.send(qm::test::build_request("GET", "/slow", {{"Host", "x"}})));
  auto slow = c.read_response();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "done");
  ASSERT_TRUE(c.send(qm::test::build_request("GET", "/stream", {{"Host", "x"}})));
  auto streamed = c.read_response();
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, "firsttick1tick2tick3");
  // Longer in all than the limit, but never a pause as long.
  ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"));
  for (std::string_view piece : {"ab", "cd", "ef", "gh"}) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.send(piece));
  }
  auto trickled = c.read_response();
  ASSERT_TRUE(trickled);
  EXPECT_EQ(trickled->body, "abcdefgh");

#ifndef _WIN32  // nghttp runs on the Linux side only
  // Both at once on one HTTP/2 connection.
  auto out =
      run_command(fmt::format("nghttp 'http://127.0.0.1:{0}/slow' 'http://127.0.0.1:{0}/stream'", served.port()));
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_NE(out.find("tick3"), std::string::npos) << out;
#endif
}

TEST(Shutdown, CompletesWhileClientsHoldBackBodies) {
  namespace h2 = qm::test::h2;
  auto reading = std::make_shared<std::atomic<int>>(0);
  ServedApp served(
      [reading](Request& req) -> asio::awaitable<Response> {
        ++*reading;
        auto body = co_await req.read_body();
        co_return Response::text(200, body.value_or("failed"));
      },
      short_limits());
  RawConnection h1(served.port());
  ASSERT_TRUE(h1.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
  RawConnection h2c(served.port());
  ASSERT_TRUE(h2c.send(h2::preface() + h2::request(1, "POST", "/", {}, false) + h2::frame(h2::DATA, 0, 1, "ab")));
  for (int i = 0; i < 500 && reading->load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reading->load(), 2);

  served.stop();
  EXPECT_EQ(served.finished(5s), true);
  EXPECT_TRUE(h1.wait_closed());
  EXPECT_TRUE(h2c.wait_closed());
}

// Reads HTTP/2 frames until `done` returns true for one; false when the
// connection ends or stays silent for 5 s first.
template <class Done>
bool read_frames_until(RawConnection& conn, Done done) {
  while (auto f = qm::test::h2::read_frame(conn, 5s)) {
    if (done(*f)) return true;
  }
  return false;
}

// The second chunk says it is the last; a producer called again after it
// would wait for ever. Both versions end the body with that chunk.
TEST(Streaming, EndsTheBodyWithTheChunkMarkedLast) {
  namespace h2 = qm::test::h2;
  auto calls_after_last = std::make_shared<std::atomic<int>>(0);
  ServedApp served([calls_after_last](Request&) -> asio::awaitable<Response> {
    Response res;
    auto given = std::make_shared<int>(0);
    res.stream = [given, calls_after_last]() -> asio::awaitable<std::optional<qm::http::BodyChunk>> {
      int n = (*given)++;
      if (n == 0) co_return qm::http::BodyChunk{"one"};
      if (n == 1) co_return qm::http::BodyChunk{"two", true};
      ++*calls_after_last;
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return std::nullopt;
    };
    co_return res;
  });

  RawConnection h1(served.port());
  ASSERT_TRUE(h1.send(qm::test::build_request("GET", "/", {{"Host", "x"}})));
  auto r = h1.read_response();
  ASSERT_TRUE(r) << "HTTP/1.1: the body did not end";
  EXPECT_EQ(r->body, "onetwo");

  RawConnection h2c(served.port());
  ASSERT_TRUE(h2c.send(h2::preface() + h2::request(1, "GET", "/", {}, true)));
  std::string body;
  ASSERT_TRUE(read_frames_until(h2c, [&](const h2::Frame& f) {
    if (f.stream == 1 && f.type == h2::DATA) body += f.payload;
    return f.stream == 1 && (f.flags & h2::END_STREAM);
  })) << "HTTP/2: the stream did not end";
  EXPECT_EQ(body, "onetwo");
  EXPECT_EQ(calls_after_last->load(), 0);
}

// A client that reads nothing must not hold its answer for ever.
qm::http::ServerLimits stall_limits() {
  auto limits = short_limits();
  limits.idle_time = 10s;
  limits.stalled_write = 300ms;
  return limits;
}

TEST(Limits, ResetsAnHttp2StreamWhoseWindowStaysClosedAndServesTheOthers) {
  namespace h2 = qm::test::h2;
  auto producer = std::make_shared<ProducerWatch>();
  ServedApp served(
      [producer](Request& req) -> asio::awaitable<Response> {
        if (req.path() != "/held") co_return Response::text(200, fmt::format("answered {}", req.path()));
        Response res;
        res.stream = ticking("first", 10ms, 1000, producer->track());
        co_return res;
      },
      stall_limits());
  RawConnection conn(served.port());
  // Every stream's window starts closed; only stream 3's is opened.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn.send(h2::preface({{h2::SETTINGS_INITIAL_WINDOW_SIZE, 0}}) +
                        h2::request(1, "GET", "/held", {}, true) + h2::request(3, "GET", "/open", {}, true) +
                        h2::window_update(3, 65535)));
  std::string open_body;
  bool open_done = false, goaway = false;
  std::optional<std::uint32_t> reset;
  auto held_for = 0ms;
  ASSERT_TRUE(read_frames_until(conn,
                                [&](const h2::Frame& f) {
                                  if (f.type == h2::GOAWAY) goaway = true;
                                  if (f.stream == 3 && f.type == h2::DATA) open_body += f.payload;
                                  if (f.stream == 3 && (f.flags & h2::END_STREAM)) open_done = true;
                                  if (f.stream == 1 && f.type == h2::RST_STREAM) {
                                    reset = h2::number_at_start(f.payload);
                                    held_for = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start);
                                  }
                                  return open_done && reset;
                                }))
      << "open stream done: " << open_done << ", held stream reset: " << reset.has_value();
  EXPECT_EQ(open_body, "answered /open");
  EXPECT_EQ(*reset, h2::CANCEL);
  EXPECT_GE(held_for, 300ms) << "reset before its limit";
  EXPECT_TRUE(producer->dropped()) << "the reset stream's producer is still held";

  // The connection goes on.
  ASSERT_TRUE(conn.send(h2::request(5, "GET", "/again", {}, true) + h2::window_update(5, 65535)));
  std::string again;
  ASSERT_TRUE(read_frames_until(conn, [&](const h2::Frame& f) {
    if (f.type == h2::GOAWAY) goaway = true;
    if (f.stream == 5 && f.type == h2::DATA) again += f.payload;
    return f.stream == 5 && (f.flags & h2::END_STREAM);
  }));
  EXPECT_EQ(again, "answered /again");
  EXPECT_FALSE(goaway);
}

TEST(Limits, AHeaderBlockRefusedHalfWayDoesNotCountAsOpen) {
  namespace h2 = qm::test::h2;
  auto limits = stall_limits();
  limits.header_time = 200ms;
  ServedApp served(
      [](Request&) -> asio::awaitable<Response> {
        asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return Response::text(200, "slow");
      },
      limits);
  RawConnection conn(served.port());
  // A field name in capitals: nghttp2 resets the stream without handing
  // over its header block.
  ASSERT_TRUE(conn.send(h2::preface() + h2::request(1, "GET", "/", {{"X-Bad", "1"}}, true) +
                        h2::request(3, "GET", "/", {}, true)));
  bool refused = false, goaway = false;
  std::string body;
  ASSERT_TRUE(read_frames_until(conn, [&](const h2::Frame& f) {
    if (f.type == h2::GOAWAY) goaway = true;
    if (f.stream == 1 && f.type == h2::RST_STREAM) refused = true;
    if (f.stream == 3 && f.type == h2::DATA) body += f.payload;
    return f.stream == 3 && (f.flags & h2::END_STREAM);
  }));
  EXPECT_TRUE(refused);
  EXPECT_FALSE(goaway);
  EXPECT_EQ(body, "slow");
}

TEST(Limits, EndsHttp2ConnectionsWhoseOnlyStreamIsStalled) {
  namespace h2 = qm::test::h2;
  struct Case {
    std::string name;
    bool stop;  // a graceful shutdown once the answer's head has left
    std::chrono::milliseconds idle_time;
    std::chrono::milliseconds stalled_write;
  };
  const Case cases[] = {
      {"graceful shutdown", true, 10s, 300ms},
      // The stalled stream is no request in progress.
      {"idle connection", false, 300ms, 1500ms},
  };
  for (const auto& c : cases) {
    auto limits = short_limits();
    limits.idle_time = c.idle_time;
    limits.stalled_write = c.stalled_write;
    ServedApp served(echo_app(), limits);
    RawConnection conn(served.port());
    ASSERT_TRUE(conn.send(h2::preface({{h2::SETTINGS_INITIAL_WINDOW_SIZE, 0}}) + h2::request(1, "GET", "/", {}, true)))
        << c.name;
    ASSERT_TRUE(read_frames_until(conn, [](const h2::Frame& f) { return f.stream == 1 && f.type == h2::HEADERS; }))
        << c.name;
    if (c.stop) served.stop();
    std::vector<std::uint8_t> ends;
    while (auto f = h2::read_frame(conn, 5s)) {
      if (f->type == h2::GOAWAY || (f->type == h2::RST_STREAM && f->stream == 1)) ends.push_back(f->type);
    }
    EXPECT_EQ(ends, (std::vector<std::uint8_t>{h2::GOAWAY, h2::RST_STREAM})) << c.name;
    EXPECT_TRUE(conn.wait_closed(1s)) << c.name;
    if (c.stop) {
      EXPECT_EQ(served.finished(5s), true) << c.name;
    }
  }
}

// Answers /bytes/N with N bytes; anything else with an endless stream of
// 1 MiB chunks whose producer `producer` watches.
Handler sized_app(std::shared_ptr<ProducerWatch> producer) {
  return [producer](Request& req) -> asio::awaitable<Response> {
    if (req.path().starts_with("/bytes/")) {
      auto size = std::stoul(std::string(req.path().substr(std::string_view("/bytes/").size())));
      co_return Response::text(200, std::string(size, 'x'));
    }
    Response res;
    res.stream = [alive = producer->track()]() -> asio::awaitable<std::optional<qm::http::BodyChunk>> {
      (void)alive;
      co_return qm::http::BodyChunk{std::string(1 << 20, 'x')};
    };
    co_return res;
  };
}

// Reads the answer a piece at a time with pauses shorter than the limit;
// the whole read takes longer than it. The body's length, or nothing when
// the connection ends first.
std::optional<std::size_t> h1_read_slowly(RawConnection& conn) {
  auto head = conn.read_head();
  if (!head) return std::nullopt;
  auto size = std::stoul(head->header("content-length").value_or("0"));
  for (std::size_t got = 0; got < size;) {
    std::this_thread::sleep_for(50ms);
    auto n = std::min<std::size_t>(size - got, 1 << 20);
    if (!conn.read_exact(n, std::chrono::steady_clock::now() + 5s)) return std::nullopt;
    got += n;
  }
  return size;
}

// The same over HTTP/2, opening stream 1's window a little at a time.
std::optional<std::size_t> h2_read_slowly(RawConnection& conn) {
  namespace h2 = qm::test::h2;
  std::size_t got = 0, ungranted = 0;
  bool reset = false;
  bool ended = read_frames_until(conn, [&](const h2::Frame& f) {
    if (f.stream != 1) return false;
    if (f.type == h2::RST_STREAM) reset = true;
    if (f.type == h2::DATA) {
      got += f.payload.size();
      ungranted += f.payload.size();
      if (ungranted >= 32 * 1024) {
        std::this_thread::sleep_for(100ms);
        auto n = static_cast<std::uint32_t>(std::exchange(ungranted, 0));
        conn.send(h2::window_update(1, n) + h2::window_update(0, n));
      }
    }
    return reset || (f.flags & h2::END_STREAM);
  });
  if (!ended || reset) return std::nullopt;
  return got;
}

TEST(Limits, ClosesConnectionsWhoseClientTakesNothingAndServesSlowReaders) {
  namespace h2 = qm::test::h2;
  auto producer = std::make_shared<ProducerWatch>();
  auto limits = stall_limits();
  limits.stalled_write = 1s;  // well above the slow readers' pauses, however loaded the machine
  ServedApp served(sized_app(producer), limits);
  constexpr std::uint32_t WIDEST = 0x7FFFFFFF;
  constexpr std::size_t BEYOND_SOCKET_BUFFERS = 32 << 20;
  struct Case {
    std::string name;
    std::string request;
    std::size_t size;
    std::optional<std::size_t> (*read_slowly)(RawConnection&);  // null: reads nothing
  };
  auto h1 = [](std::string_view path) { return qm::test::build_request("GET", path, {{"Host", "x"}}); };
  // Windows wide open: only the socket holds the answer back.
  auto h2_open = [&](std::string_view path) {
    return h2::preface({{h2::SETTINGS_INITIAL_WINDOW_SIZE, WIDEST}}) + h2::window_update(0, WIDEST - 65535) +
           h2::request(1, "GET", path, {}, true);
  };
  auto h2_default = [](std::string_view path) { return h2::preface() + h2::request(1, "GET", path, {}, true); };
  const Case cases[] = {
      {"HTTP/1.1 reading nothing", h1("/endless"), 0, nullptr},
      {"HTTP/1.1 reading slowly", h1(fmt::format("/bytes/{}", BEYOND_SOCKET_BUFFERS)), BEYOND_SOCKET_BUFFERS,
       h1_read_slowly},
      {"HTTP/2 reading nothing", h2_open("/endless"), 0, nullptr},
      {"HTTP/2 reading slowly", h2_default("/bytes/262144"), 256 * 1024, h2_read_slowly},
  };
  for (const auto& c : cases) {
    RawConnection conn(served.port());
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    if (c.read_slowly) {
      EXPECT_EQ(c.read_slowly(conn), c.size) << c.name;
      continue;
    }
    // The server gives up without the client reading a byte.
#ifdef _WIN32
    // Under Wine a send the peer does not take stays pending after its
    // socket is closed, and holds the answer's task: only the close is seen.
    std::this_thread::sleep_for(4 * limits.stalled_write);
#else
    EXPECT_TRUE(producer->dropped(20s)) << c.name;
#endif
    EXPECT_TRUE(conn.wait_closed(5s)) << c.name;
  }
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
