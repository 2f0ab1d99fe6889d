// The freshness check, `check` and the digest verification against a fake
// package registry on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "build_info.hpp"
#include "lib/log/log.hpp"
#include "src/version/check.hpp"
#include "src/version/checksum.hpp"
#include "src/version/freshness.hpp"
#include "tests/version/registry_fixture.hpp"

namespace qm::version {
namespace {

using test::block_on;
using test::http_date;

class Registry : public testing::Test {
 protected:
  Result<Freshness> freshness() {
    // Starts as a failure so that a coroutine that never assigns `out` shows up as a failed check.
    Result<Freshness> out = fail("not run");
    auto done = block_on([&]() -> boost::asio::awaitable<Result<void>> {
      auto checked = fetch_remote_freshness(registry_.asset_url());
      out = co_await std::move(checked);
      co_return Result<void>{};
    }());
    EXPECT_TRUE(done);
    return out;
  }
  void serve_asset_head(const std::string& extra) {
    registry_.fake().set_routes(
        fmt::format(R"([{{"path": "{}", "method": "HEAD" {}}}])", registry_.asset_path(), extra));
  }
  void serve_last_modified(const std::string& value) {
    serve_asset_head(fmt::format(R"(, "headers": [["Last-Modified", "{}"]])", value));
  }

  test::FakeRegistry registry_;
};

TEST_F(Registry, FreshnessComparesLastModifiedWithTheBuild) {
  struct Case {
    std::string last_modified;
    bool newer;
  };
  // Same instant as the build, one second later, and a day earlier. Only the later date counts as
  // newer.
  const Case cases[] = {{http_date(0), false}, {http_date(1), true}, {http_date(-86400), false}};
  for (const auto& c : cases) {
    serve_last_modified(c.last_modified);
    auto f = freshness();
    ASSERT_TRUE(f) << f.error().render();
    EXPECT_EQ(f->remote, c.last_modified);
    EXPECT_EQ(f->local, build::BUILD_TIMESTAMP);
    EXPECT_EQ(f->newer, c.newer) << c.last_modified;
  }
  // Requests pile up across all three cases, so these checks cover every HEAD that was sent.
  auto requests = registry_.fake().requests_json();
  EXPECT_NE(requests.find(R"("method": "HEAD")"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("User-Agent"), std::string::npos) << "no user agent is sent: " << requests;
  EXPECT_EQ(requests.find("Authorization"), std::string::npos) << requests;
}

TEST_F(Registry, FreshnessWithoutUsableDate) {
  // A 404, a 500 that still carries a valid date, no header, a malformed zone and free text. Each
  // one must give a successful result with no remote date, not an error.
  const std::string cases[] = {
      R"(, "status": 404)",
      R"(, "status": 500, "headers": [["Last-Modified", ")" + http_date(5) + R"("]])",
      "",
      R"(, "headers": [["Last-Modified", "Sun, 07 Jun 2026 23:32:03 GM\u00e9"]])",
      R"(, "headers": [["Last-Modified", "yesterday"]])",
  };
  for (const auto& extra : cases) {
    serve_asset_head(extra);
    auto f = freshness();
    ASSERT_TRUE(f) << extra;
    EXPECT_FALSE(f->remote) << extra;
    EXPECT_EQ(f->local, build::BUILD_TIMESTAMP);
  }
}

TEST_F(Registry, FreshnessFailsWhenTheRegistryCannotBeReached) {
  serve_asset_head(R"(, "drop": true)");
  auto f = freshness();
  ASSERT_FALSE(f);
  // A dropped connection is an error named after the request, with the transport failure kept as a
  // cause.
  EXPECT_EQ(f.error().message(), "HEAD " + registry_.asset_url());
  EXPECT_FALSE(f.error().causes().empty());
}

class Check : public Registry {
 protected:
  std::string run_check(std::string base, bool expect_ok = true) {
    testing::internal::CaptureStdout();
    auto r = block_on(check::run_with_base(std::move(base)));
    std::string out = testing::internal::GetCapturedStdout();
    // Only failures are rendered and kept in last_error_; a success leaves it as it was.
    EXPECT_EQ(bool(r), expect_ok) << (r ? "" : r.error().render());
    if (!r) last_error_ = r.error().render();
    return out;
  }
  std::string last_error_;
};

TEST_F(Check, PrintsOneOutcome) {
  std::string ts = build::BUILD_TIMESTAMP;
  serve_last_modified(http_date(0));
  EXPECT_EQ(run_check(registry_.base_url()), fmt::format("Up to date (running: {}, remote: {}).\n", ts, http_date(0)));

  serve_last_modified(http_date(1));
  // Extra trailing slashes on the base must resolve to the same asset URL as the plain base.
  EXPECT_EQ(run_check(registry_.base_url() + "///"),
            fmt::format("Newer build available: {} (running: {})\nRun `quillmere version update` to install.\n",
                        http_date(1), ts));

  serve_asset_head(R"(, "status": 404)");
  EXPECT_EQ(run_check(registry_.base_url()),
            fmt::format("Could not determine remote build date from {} (running: {}).\n", registry_.asset_url(), ts));
}

TEST_F(Check, UnreachableRegistryPrintsNothing) {
  serve_asset_head(R"(, "drop": true)");
  EXPECT_EQ(run_check(registry_.base_url(), false), "");
  // The failure goes to the rendered error, not to standard output, and its first line names the
  // HEAD request.
  EXPECT_TRUE(last_error_.starts_with("Error: HEAD " + registry_.asset_url() + "\n")) << last_error_;
}

class Checksum : public Registry {
 protected:
  Result<void> verify(std::string_view bytes) {
    return block_on(verify_checksum(registry_.asset_url(), std::string(bytes)));
  }
  void serve_sidecar(const std::string& bytes, const std::string& content_type = "text/plain") {
    registry_.put_file("sidecar", bytes);
    // The content type is pasted into a JSON string unescaped, so quotes inside it must arrive
    // already escaped, as in the UTF-16LE case.
    registry_.fake().set_routes(fmt::format(
        R"([{{"path": "{}.sha256", "method": "GET", "body_file": "sidecar", "headers": [["Content-Type", "{}"]]}}])",
        registry_.asset_path(), content_type));
  }
  std::string sidecar_url() const { return registry_.asset_url() + ".sha256"; }
};

// The SHA-256 of "abc", the bytes every verify("abc") call checks.
const std::string ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Builds UTF-16LE with a byte-order mark by giving each ASCII byte a zero high byte, so "ab"
// becomes FF FE 'a' 00 'b' 00. Non-ASCII input would come out wrong.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST_F(Checksum, MatchingSidecarsInEveryEncoding) {
  struct Case {
    const char* what;
    std::string body;
    std::string content_type;
  };
  std::string upper = ABC;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The byte-order mark wins over a charset=utf-8 label. Without the mark (substr(2) drops it),
  // the charset alone decides, and an unknown charset is read as UTF-8.
  const Case cases[] = {
      {"sha256sum", ABC + "  quillmere-linux-x86_64\n", "text/plain"},
      {"upper case", upper + "\n", "text/plain"},
      {"utf-16 with byte-order mark", utf16le(ABC + "  file\r\n"), "text/plain; charset=utf-8"},
      {"utf-16 named by charset", utf16le(ABC).substr(2), "text/plain; charset=\\\"UTF-16LE\\\""},
      {"unknown charset means utf-8", ABC, "text/plain; charset=klingon"},
  };
  for (const auto& c : cases) {
    serve_sidecar(c.body, c.content_type);
    auto r = verify("abc");
    EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().render());
  }
}

TEST_F(Checksum, LogsTheVerifiedDigest) {
  std::vector<std::string> lines;
  log::install({log::Filter::parse("debug"), false}, [&](std::string_view line) { lines.emplace_back(line); });
  serve_sidecar(ABC);
  EXPECT_TRUE(verify("abc"));
  // The capturing sink refers to `lines`, so it is replaced before any assertion can end the test
  // and leave it pointing at a dead vector.
  log::install({log::Filter::parse(""), false}, [](std::string_view) {});
  // Exactly one line at debug level: the verification logs once and nothing else logs.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("quillmere::version::update: checksum verified: " + ABC), std::string::npos) << lines[0];
}

TEST_F(Checksum, RefusesWhatDoesNotMatch) {
  serve_sidecar(ABC + "  file\n");
  auto mismatch = verify("abd");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            fmt::format("checksum mismatch: expected {} (from {}), got {}. Refusing to install. Re-run "
                        "`quillmere version update` later, or fetch the binary manually.",
                        ABC, sidecar_url(), sha256_hex("abd").value()));

  // Each pair holds a body and the text the error shows for it. Surrounding whitespace is trimmed
  // from the shown text, and inner line breaks are kept.
  const std::pair<std::string, std::string> no_digest[] = {{"", ""}, {" \r\n\t", ""}, {"  oops\nno\n", "oops\nno"}};
  for (const auto& [body, shown] : no_digest) {
    serve_sidecar(body);
    auto r = verify("abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("sidecar at {} did not contain a SHA-256 digest: {}", sidecar_url(), shown));
  }
}

TEST_F(Checksum, SidecarThatCannotBeFetched) {
  // With no routes the sidecar answers 404. The error names the sidecar fetch, and the HTTP
  // client's status text is the only cause.
  registry_.fake().set_routes("[]");  // 404 for the sidecar
  auto missing = verify("abc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fetch checksum sidecar " + sidecar_url());
  EXPECT_EQ(missing.error().causes(),
            std::vector<std::string>{"HTTP status client error (404 Not Found) for url (" + sidecar_url() + ")"});

  // A redirect is also reported as a failed fetch of the sidecar.
  registry_.fake().set_routes(fmt::format(R"([{{"path": "{}.sha256", "status": 302}}])", registry_.asset_path()));
  auto moved = verify("abc");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "fetch checksum sidecar " + sidecar_url());

  registry_.fake().set_routes(fmt::format(R"([{{"path": "{}.sha256", "drop": true}}])", registry_.asset_path()));
  auto dropped = verify("abc");
  ASSERT_FALSE(dropped);
  // A dropped connection fails at the request itself, so the message is "GET url" and not the
  // fetch wrapper.
  EXPECT_EQ(dropped.error().message(), "GET " + sidecar_url());

  // The body is cut off after 10 bytes, so the failure happens while the body is read.
  registry_.fake().set_routes(
      fmt::format(R"([{{"path": "{}.sha256", "body": "{}", "truncate": 10}}])", registry_.asset_path(), ABC));
  auto cut = verify("abc");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "read body from " + sidecar_url());
}

}  // namespace
}  // namespace qm::version
