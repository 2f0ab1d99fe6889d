// Logging as `serve` sets it up, seen on the real binary's standard error.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" with digits where the shape has "d".
bool starts_with_timestamp(const std::string& line) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

struct Case {
  const char* name;
  std::optional<std::string> filter;
  std::optional<std::string> no_color;
  bool start_line;
  bool colour;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ServeLog : public testing::TestWithParam<Case> {};

TEST_P(ServeLog, FilterAndColourFromTheEnvironment) {
  const Case& c = GetParam();
  qm::test::TempHome home;
  qm::test::EnvChanges env = home.env();
  env["FORGEJO_HOST"] = "http://127.0.0.1:9/";
  env["MCP_TRANSPORT"] = std::nullopt;
  env["QUILLMERE_LOG"] = c.filter;
  env["NO_COLOR"] = c.no_color;
  auto r = qm::test::run(qm::test::binary(), {.args = {"serve"}, .env = env}, kInitialize);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit.code, 0) << r.err;

  // Standard output carries only the MCP stream.
  for (const std::string& line : lines_of(r.out)) EXPECT_TRUE(line.starts_with("{\"jsonrpc\"")) << line;

  const std::string plain = "  INFO quillmere: starting quillmere on stdio host=http://127.0.0.1:9/";
  const std::string coloured =
      "\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mquillmere:\x1b[0m starting quillmere on stdio "
      "\x1b[3mhost\x1b[0m\x1b[2m=\x1b[0mhttp://127.0.0.1:9/";
  bool found = false;
  for (const std::string& line : lines_of(r.err)) {
    std::string body = line;
    if (c.colour) {
      EXPECT_TRUE(line.starts_with("\x1b[2m")) << line;
      body = line.substr(4);
      found = found || line.find(coloured) != std::string::npos;
    } else {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      found = found || (line.ends_with(plain) && line.size() == 27 + plain.size());
    }
    EXPECT_TRUE(starts_with_timestamp(body)) << line;
    EXPECT_EQ(line.find("DEBUG"), std::string::npos) << line;
  }
  EXPECT_EQ(found, c.start_line) << r.err;
  // An empty filter lets nothing at all through.
  if (c.filter == "") {
    EXPECT_EQ(r.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Variables, ServeLog,
                         testing::Values(Case{"unset_coloured", std::nullopt, std::nullopt, true, true},
                                         Case{"no_color_plain", std::nullopt, "1", true, false},
                                         Case{"empty_no_color_coloured", std::nullopt, "", true, true},
                                         Case{"malformed_means_info", "debug,quillmere=loud", "1", true, false},
                                         Case{"empty_filter_silent", "", "1", false, false},
                                         Case{"warn_hides_start", "warn", "1", false, false},
                                         Case{"no_color_beyond_ascii_plain", std::nullopt, "\u00e9", true, false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The forge named beyond ASCII, in upper case or percent-encoded, is the
// same forge, shown in its ASCII form.
TEST(ServeLog, StartLineShowsTheForgeHostAsParsed) {
  qm::test::TempHome home;
  qm::test::EnvChanges env = home.env();
  env["MCP_TRANSPORT"] = std::nullopt;
  env["QUILLMERE_LOG"] = std::nullopt;
  env["NO_COLOR"] = "1";
  const std::pair<std::string, std::string> cases[] = {
      {"https://m\u00fcnchen.example/", "https://xn--mnchen-3ya.example/"},
      {"https://M\u00dcNCHEN.Example/", "https://xn--mnchen-3ya.example/"},
      {"https://m%C3%BCnchen.example/", "https://xn--mnchen-3ya.example/"},
      {"http://\U0001F600x\U0001D608/", "http://xn--xa-mo82a/"},
  };
  for (const auto& [value, shown] : cases) {
    env["FORGEJO_HOST"] = value;
    auto r = qm::test::run(qm::test::binary(), {.args = {"serve"}, .env = env}, kInitialize);
    EXPECT_EQ(r.exit.code, 0) << value << ": " << r.err;
    EXPECT_NE(r.err.find("starting quillmere on stdio host=" + shown + "\n"), std::string::npos)
        << value << ": " << r.err;
  }
}

// The start line names the forge without its password on either transport;
// the server still starts with the URL as given.
TEST(ServeLog, StartLineHidesThePasswordOfTheForgeUrl) {
  qm::test::TempHome home;
  qm::test::EnvChanges env = home.env();
  env["FORGEJO_HOST"] = "http://user:secret@127.0.0.1:9/";
  env["QUILLMERE_LOG"] = std::nullopt;
  env["NO_COLOR"] = "1";
  const std::string shown = "host=http://user:***@127.0.0.1:9/";

  env["MCP_TRANSPORT"] = std::nullopt;
  auto r = qm::test::run(qm::test::binary(), {.args = {"serve"}, .env = env}, kInitialize);
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.err.find("starting quillmere on stdio " + shown), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;

  env["MCP_TRANSPORT"] = "http";
  env["MCP_HTTP_TOKEN"] = "t";
  env["MCP_HTTP_ADDR"] = "127.0.0.1:0";
  auto server = qm::test::Process::start(qm::test::binary(), {.args = {"serve"}, .env = env});
  std::optional<std::string> start;
  while (auto line = server.read_stderr_line()) {
    if (line->find("starting quillmere on http") != std::string::npos) {
      start = *line;
      break;
    }
  }
  server.send_signal(SIGTERM);
  server.wait();
  ASSERT_TRUE(start) << server.stderr_text();
  EXPECT_TRUE(start->ends_with(shown)) << *start;
  EXPECT_EQ(server.stderr_text().find("secret"), std::string::npos) << server.stderr_text();
}

}  // namespace
