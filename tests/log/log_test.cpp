#include "lib/log/log.hpp"
#include "tests/support/posix_compat.hpp"
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using qm::log::Field;
using qm::log::Filter;
using qm::log::Level;

struct FilterCase {
  const char* name;
  std::optional<std::string> filter;  // nullopt: variable unset
  Level level;
  std::string target;
  bool written;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, Decides) {
  const auto& c = GetParam();
  std::optional<std::string_view> value;
  if (c.filter) value = *c.filter;
  EXPECT_EQ(Filter::parse(value).enabled(c.level, c.target), c.written)
      << "filter " << (c.filter ? '"' + *c.filter + '"' : "unset") << ", target " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    testing::Values(
        // Unset means "info".
        FilterCase{"unset_info", std::nullopt, Level::info, "quillmere", true},
        FilterCase{"unset_debug", std::nullopt, Level::debug, "quillmere::http", false},
        FilterCase{"unset_error", std::nullopt, Level::error, "other::http", true},
        // Empty text: no directives, nothing passes.
        FilterCase{"empty_error", "", Level::error, "quillmere", false},
        FilterCase{"only_commas", ",,", Level::error, "quillmere", false},
        FilterCase{"debug_passes_debug", "debug", Level::debug, "mcp::session", true},
        FilterCase{"debug_drops_trace", "debug", Level::trace, "mcp::session", false},
        FilterCase{"level_any_case", "DeBuG", Level::debug, "x", true},
        FilterCase{"off_drops_error", "off", Level::error, "quillmere", false},
        FilterCase{"warn_drops_info", "warn", Level::info, "quillmere", false},
        // One malformed piece discards the whole value for "info".
        FilterCase{"malformed_debug_dropped", "debug,quillmere=loud", Level::debug, "quillmere", false},
        FilterCase{"malformed_info_kept", "debug,quillmere=loud", Level::info, "quillmere", true},
        FilterCase{"malformed_target", "warn,bad target", Level::info, "other", true},
        FilterCase{"malformed_empty_target", "=debug", Level::info, "x", true},
        FilterCase{"malformed_two_equals", "a=debug=info", Level::debug, "a", false},
        // Empty pieces are skipped.
        FilterCase{"empty_pieces", ",warn,,", Level::info, "x", false},
        FilterCase{"spaces_around", " warn , quillmere=trace ", Level::trace, "quillmere", true},
        // A target alone lets every level of it pass; others have no directive.
        FilterCase{"target_alone", "quillmere", Level::trace, "quillmere::http", true},
        FilterCase{"target_alone_other", "quillmere", Level::error, "other::http", false},
        // Prefix matching; the longest matching target decides.
        FilterCase{"longest_wins_deeper", "quillmere=warn,quillmere::http=debug", Level::debug, "quillmere::http",
                   true},
        FilterCase{"longest_wins_shallow", "quillmere=warn,quillmere::http=debug", Level::info, "quillmere", false},
        FilterCase{"longest_regardless_of_order", "quillmere::http=debug,quillmere=warn", Level::debug,
                   "quillmere::http::conn", true},
        FilterCase{"text_prefix", "quill=debug", Level::debug, "quillmere", true},
        FilterCase{"target_beats_global", "error,quillmere=info", Level::info, "quillmere", true},
        FilterCase{"global_for_unmatched", "error,quillmere=info", Level::warn, "other", false},
        FilterCase{"target_off", "trace,quillmere=off", Level::error, "quillmere", false},
        FilterCase{"target_longer_than_event", "quillmere::http=trace", Level::error, "quillmere", false}),
    [](const auto& instance) { return std::string(instance.param.name); });

constexpr auto kInstant = std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + std::chrono::hours{7} +
                          std::chrono::minutes{5} + std::chrono::seconds{4} + std::chrono::microseconds{12};

struct LineCase {
  const char* name;
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<qm::log::Span> spans;
  bool colour;
  std::string line;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineTest : public testing::TestWithParam<LineCase> {};

TEST_P(LineTest, Layout) {
  const auto& c = GetParam();
  qm::log::Event e{c.level, c.target, c.message, c.fields, c.spans};
  EXPECT_EQ(qm::log::format_line(e, c.colour, kInstant), c.line);
}

const std::string ts = "2024-03-09T07:05:04.000012Z";

INSTANTIATE_TEST_SUITE_P(
    Lines, LineTest,
    testing::Values(
        LineCase{"shutdown_plain",
                 Level::info,
                 "quillmere::http",
                 "shutdown signal received, stopping http server",
                 {},
                 {},
                 false,
                 ts + "  INFO quillmere::http: shutdown signal received, stopping http server\n"},
        LineCase{"http_start_fields",
                 Level::info,
                 "quillmere::http",
                 "starting quillmere on http",
                 {qm::log::display("addr", "[::1]:8080"), qm::log::text("endpoint", "/mcp"),
                  qm::log::display("host", "https://codeberg.org/")},
                 {},
                 false,
                 ts + "  INFO quillmere::http: starting quillmere on http addr=[::1]:8080 endpoint=\"/mcp\" "
                      "host=https://codeberg.org/\n"},
        LineCase{"levels_padded_warn", Level::warn, "t", "m", {}, {}, false, ts + "  WARN t: m\n"},
        LineCase{"levels_trace", Level::trace, "t", "m", {}, {}, false, ts + " TRACE t: m\n"},
        LineCase{"stdio_start_colour",
                 Level::info,
                 "quillmere",
                 "starting quillmere on stdio",
                 {qm::log::display("host", "https://h/")},
                 {},
                 true,
                 "\x1b[2m" + ts +
                     "\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mquillmere:\x1b[0m "
                     "starting quillmere on stdio \x1b[3mhost\x1b[0m\x1b[2m=\x1b[0mhttps://h/\n"},
        LineCase{"level_colours",
                 Level::error,
                 "t",
                 "m",
                 {},
                 {},
                 true,
                 "\x1b[2m" + ts + "\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mt:\x1b[0m m\n"},
        LineCase{"debug_colour",
                 Level::debug,
                 "t",
                 "m",
                 {},
                 {},
                 true,
                 "\x1b[2m" + ts + "\x1b[0m \x1b[34mDEBUG\x1b[0m \x1b[2mt:\x1b[0m m\n"},
        // Message escapes: BEL BS FF ESC DEL and C1 controls; tabs and line breaks stay.
        LineCase{"message_escapes",
                 Level::info,
                 "t",
                 "a\x07"
                 "b\x08"
                 "c\x0c"
                 "d\x1b"
                 "e\x7f"
                 "f\xc2\x80g\xc2\x9fh\ti\nj\x01k\xc2\xa0l",
                 {},
                 {},
                 false,
                 ts + "  INFO t: a\\x07b\\x08c\\x0cd\\x1be\\x7ff\\u{80}g\\u{9f}h\ti\nj\x01k\xc2\xa0l\n"},
        // Quoted values escape quotes, backslashes and controls; displayed values stay as they are.
        LineCase{"field_quoting",
                 Level::info,
                 "t",
                 "m",
                 {qm::log::text("q", "say \"hi\"\\\n\t\x1b\xc2\x85\xc3\xa9"), qm::log::display("d", "a \"b\"\n")},
                 {},
                 false,
                 ts + "  INFO t: m q=\"say \\\"hi\\\"\\\\\\n\\t\\u{1b}\\u{85}\xc3\xa9\" d=a \"b\"\n\n"},
        LineCase{"spans_plain",
                 Level::info,
                 "other::service",
                 "serve finished",
                 {qm::log::text("reason", "closed")},
                 {{"serve_inner", {}}, {"request", {qm::log::display("id", "3"), qm::log::text("method", "ping")}}},
                 false,
                 ts + "  INFO serve_inner:request{id=3 method=\"ping\"}: other::service: serve finished "
                      "reason=\"closed\"\n"},
        LineCase{"spans_colour",
                 Level::info,
                 "t",
                 "m",
                 {},
                 {{"s", {}}, {"r", {qm::log::display("id", "1")}}},
                 true,
                 "\x1b[2m" + ts +
                     "\x1b[0m \x1b[32m INFO\x1b[0m \x1b[1ms\x1b[0m\x1b[2m:\x1b[0m"
                     "\x1b[1mr\x1b[0m\x1b[1m{\x1b[0m\x1b[3mid\x1b[0m\x1b[2m=\x1b[0m1\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
                     "\x1b[2mt:\x1b[0m m\n"}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(LineLayout, TimestampPadsEveryField) {
  auto at = std::chrono::sys_days{std::chrono::year{2001} / 1 / 2} + std::chrono::seconds{1};
  Field none[1];
  qm::log::Event e{Level::info, "t", "m", std::span<const Field>(none, 0)};
  EXPECT_EQ(qm::log::format_line(e, false, at), "2001-01-02T00:00:01.000000Z  INFO t: m\n");
}

// The process-wide receiver: events go through the installed filter to the sink.
class Installed : public testing::Test {
 protected:
  void install(std::optional<std::string_view> filter, bool colour = false) {
    qm::log::install({Filter::parse(filter), colour}, [this](std::string_view line) {
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(Installed, FiltersBeforeFormatting) {
  install("quillmere=debug,warn");
  int formatted = 0;
  auto value = [&] {
    ++formatted;
    return std::string("v");
  };
  QM_LOG(debug, "quillmere::version::update", "kept", qm::log::display("f", value()));
  QM_LOG(info, "other", "dropped", qm::log::display("f", value()));
  QM_LOG(trace, "quillmere", "dropped");
  EXPECT_EQ(formatted, 1);
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with(" DEBUG quillmere::version::update: kept f=v\n")) << got[0];
}

TEST_F(Installed, SpansReachTheLine) {
  install(std::nullopt);
  std::vector<qm::log::Span> spans{{"session", {qm::log::display("id", "7")}}};
  QM_LOG_IN(spans, info, "mcp", "hello");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with("  INFO session{id=7}: mcp: hello\n")) << got[0];
}

struct EnvCase {
  const char* name;
  const char* filter;    // nullptr: unset
  const char* no_color;  // nullptr: unset
  bool debug_written;
  bool info_written;
  bool colour;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class FromEnv : public testing::TestWithParam<EnvCase> {};

// Sets or removes a variable. Windows holds UTF-16, where any byte of the
// ANSI code page is text: there a byte above ASCII becomes a lone
// surrogate, the form of a value that is not text on that system.
void set_variable(const char* name, const char* value) {
  if (!value) {
    unsetenv(name);
    return;
  }
#ifdef _WIN32
  std::wstring wide_name(name, name + std::strlen(name));
  std::wstring wide_value;
  for (const char* p = value; *p; ++p)
    wide_value += static_cast<unsigned char>(*p) < 0x80 ? static_cast<wchar_t>(*p) : L'\xD800';
  SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
#else
  setenv(name, value, 1);
#endif
}

TEST_P(FromEnv, ReadsVariables) {
  const auto& c = GetParam();
  auto set = set_variable;
  set("QM_TEST_LOG", c.filter);
  set("NO_COLOR", c.no_color);
  auto s = qm::log::settings_from_env("QM_TEST_LOG");
  unsetenv("QM_TEST_LOG");
  unsetenv("NO_COLOR");
  EXPECT_EQ(s.filter.enabled(Level::debug, "quillmere"), c.debug_written);
  EXPECT_EQ(s.filter.enabled(Level::info, "quillmere"), c.info_written);
  EXPECT_EQ(s.colour, c.colour);
}

const EnvCase env_cases[] = {
    {"unset", nullptr, nullptr, false, true, true},
    {"debug_no_color_1", "debug", "1", true, true, false},
#ifndef _WIN32  // the Windows C runtime cannot hold an empty variable: "" unsets it
    {"empty_filter_empty_no_color", "", "", false, false, true},
#endif
    // A value that is not text counts as unset.
    {"invalid_utf8", "debug\xff", "\xff", false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Variables, FromEnv, testing::ValuesIn(env_cases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Lines written from many threads at once arrive whole.
TEST(StderrWriter, ConcurrentLinesDoNotInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_NE(dup2(fds[1], 2), -1);  // 0 on Windows, the new descriptor elsewhere
  close(fds[1]);

  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });

  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Longer than a pipe's atomic write size, so only the writer's own
      // serialisation keeps lines whole.
      std::string line = std::string(6000, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) qm::log::write_stderr(line);
    });
  }
  for (auto& w : writers) w.join();
  dup2(saved, 2);
  close(saved);
  reader.join();
  close(fds[0]);

  std::size_t count = 0, start = 0;
  while (start < received.size()) {
    std::size_t nl = received.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(received.data() + start, nl - start);
    ASSERT_EQ(line.size(), 6000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos) << "interleaved line";
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
