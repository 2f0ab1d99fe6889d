// The command line end to end: the built binary as a child process.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "src/cli.hpp"
#include "tests/support/process.hpp"

namespace {

using qm::test::EnvChanges;

// Each expected help text is an exact byte string. Any change to a command's wording, column
// alignment or trailing newline must be repeated here.
const std::string kRootHelp =
    "Model Context Protocol server exposing Forgejo operations\n"
    "\n"
    "Usage: quillmere <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  serve    Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)\n"
    "  version  Show version, check for updates, or replace the running binary\n"
    "  help     Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// serve takes no options besides help, so its page has no Commands or Arguments section.
const std::string kServeHelp =
    "Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)\n"
    "\n"
    "Usage: quillmere serve\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// version's usage shows [COMMAND] in brackets because the nested command may be left out.
const std::string kVersionHelp =
    "Show version, check for updates, or replace the running binary\n"
    "\n"
    "Usage: quillmere version [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  show    Print the version banner (default when no subcommand is given)\n"
    "  check   Query the Generic Package registry for whether a newer build is available\n"
    "  update  Replace the running binary with the latest from the Generic Package registry\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// Descriptions start one column after the longest left part, "--url <URL>". Long-only options are
// indented six spaces so that they line up with "-h, --help".
const std::string kUpdateHelp =
    "Replace the running binary with the latest from the Generic Package registry\n"
    "\n"
    "Usage: quillmere version update [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --url <URL>  Override the package base URL baked at build time via `QUILLMERE_UPDATE_URL`\n"
    "      --dry-run    Print what would happen without downloading or replacing\n"
    "      --force      Download and replace even when the remote build is not newer than the running binary\n"
    "  -h, --help       Print help\n";

const std::string kShowHelp =
    "Print the version banner (default when no subcommand is given)\n"
    "\n"
    "Usage: quillmere version show\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// help accepts any number of command words, hence the trailing ellipsis.
const std::string kHelpHelp =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: quillmere help [COMMAND]...\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]...  Print help for the subcommand(s)\n";

// "quillmere 0.1.0 (<12 hex digits>, built <YYYY-MM-DDTHH:MM:SSZ>)\n"
bool is_version_line(const std::string& s) {
  // In the shape, h stands for a lower-case hex digit and d for a decimal digit. Every other
  // character, including "0.1.0" and the final newline, must match exactly, and the lengths must
  // be equal.
  const std::string shape = "quillmere 0.1.0 (hhhhhhhhhhhh, built dddd-dd-ddTdd:dd:ddZ)\n";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = shape[i] == 'h'   ? std::isdigit(c) || (c >= 'a' && c <= 'f')
              : shape[i] == 'd' ? std::isdigit(c) != 0
                                : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The text without its select-graphic-rendition escapes.
std::string strip_styles(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An ESC followed by [ starts an escape that runs to the next m, and the loop's increment then
    // steps past that m. An ESC with no later m is kept as text.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t m = s.find('m', i);
      if (m != std::string::npos) {
        i = m;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string usage_error(const std::string& description, const std::string& usage) {
  // The layout of every usage error: the description, a blank line, the usage line, a blank line
  // and the --help hint.
  return "error: " + description + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// The colour conventions of the test's own environment must not leak in.
EnvChanges plain_env() {
  // Lists the colour variables, CI and the log filter with no value, so none of the test runner's
  // own settings for them reaches the child.
  return {{"NO_COLOR", std::nullopt},
          {"CLICOLOR", std::nullopt},
          {"CLICOLOR_FORCE", std::nullopt},
          {"CI", std::nullopt},
          {"QUILLMERE_LOG", std::nullopt}};
}

qm::test::Outcome run(std::vector<std::string> args, EnvChanges extra = {}) {
  EnvChanges env = plain_env();
  // Extra changes are applied over the plain set, so a test can give a value back to one of the
  // cleared variables.
  for (auto& [k, v] : extra) env[k] = v;
  // argv0 is fixed so that usage lines show "quillmere" whatever the built file is called.
  return qm::test::run(qm::test::binary(), {.args = std::move(args), .env = std::move(env), .argv0 = "quillmere"});
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Lets gtest name a failing case by its name instead of dumping the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Binary : public testing::TestWithParam<Case> {};

TEST_P(Binary, PrintsAndExits) {
  const Case& c = GetParam();
  auto r = run(c.args);
  // A child that hung fails the case here instead of being judged on partial output.
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit.code, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// With no arguments, root help goes to stderr with status 2, while every explicit help request
// prints it to stdout with status 0. --help settles the outcome before later words are checked, so
// "bogus" after it and "--force" before it change nothing.
INSTANTIATE_TEST_SUITE_P(
    Help, Binary,
    testing::Values(Case{"no_arguments", {}, 2, "", kRootHelp}, Case{"long_help", {"--help"}, 0, kRootHelp, ""},
                    Case{"short_help", {"-h"}, 0, kRootHelp, ""}, Case{"help_subcommand", {"help"}, 0, kRootHelp, ""},
                    Case{"help_before_anything_else", {"--help", "bogus"}, 0, kRootHelp, ""},
                    Case{"serve_help", {"serve", "--help"}, 0, kServeHelp, ""},
                    Case{"help_serve", {"help", "serve"}, 0, kServeHelp, ""},
                    Case{"version_help", {"version", "-h"}, 0, kVersionHelp, ""},
                    Case{"version_help_subcommand", {"version", "help"}, 0, kVersionHelp, ""},
                    Case{"update_help", {"version", "update", "--force", "--help"}, 0, kUpdateHelp, ""},
                    Case{"help_version_update", {"help", "version", "update"}, 0, kUpdateHelp, ""},
                    Case{"version_help_update", {"version", "help", "update"}, 0, kUpdateHelp, ""},
                    Case{"show_help", {"version", "show", "--help"}, 0, kShowHelp, ""},
                    Case{"help_help", {"help", "help"}, 0, kHelpHelp, ""}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Every usage error exits with 2 and writes nothing to stdout. The usage line in the message
// belongs to the deepest subcommand reached. --url never takes a following option as its value,
// and --version or -V is accepted only at the root.
INSTANTIATE_TEST_SUITE_P(
    UsageErrors, Binary,
    testing::Values(
        Case{"unknown_subcommand",
             {"bogus"},
             2,
             "",
             usage_error("unrecognized subcommand 'bogus'", "quillmere <COMMAND>")},
        Case{"option_of_update_on_serve",
             {"serve", "--force"},
             2,
             "",
             usage_error("unexpected argument '--force' found", "quillmere serve")},
        Case{"word_after_serve",
             {"serve", "extra"},
             2,
             "",
             usage_error("unexpected argument 'extra' found", "quillmere serve")},
        Case{"version_option_below_root",
             {"version", "--version"},
             2,
             "",
             usage_error("unexpected argument '--version' found", "quillmere version [COMMAND]")},
        Case{"short_version_below_root",
             {"version", "-V"},
             2,
             "",
             usage_error("unexpected argument '-V' found", "quillmere version [COMMAND]")},
        Case{"unknown_nested",
             {"version", "latest"},
             2,
             "",
             usage_error("unrecognized subcommand 'latest'", "quillmere version [COMMAND]")},
        Case{"url_without_value",
             {"version", "update", "--url"},
             2,
             "",
             usage_error("a value is required for '--url <URL>' but none was supplied",
                         "quillmere version update [OPTIONS]")},
        Case{"url_followed_by_option",
             {"version", "update", "--url", "--force"},
             2,
             "",
             usage_error("a value is required for '--url <URL>' but none was supplied",
                         "quillmere version update [OPTIONS]")},
        Case{"flag_twice",
             {"version", "update", "--force", "--dry-run", "--force"},
             2,
             "",
             usage_error("the argument '--force' cannot be used multiple times", "quillmere version update [OPTIONS]")},
        Case{"url_twice",
             {"version", "update", "--url=a", "--url", "b"},
             2,
             "",
             usage_error("the argument '--url' cannot be used multiple times", "quillmere version update [OPTIONS]")},
        Case{"flag_with_value",
             {"version", "update", "--force=yes"},
             2,
             "",
             usage_error("unexpected value 'yes' for '--force' found; no more were expected",
                         "quillmere version update [OPTIONS]")},
        Case{"unknown_short", {"-x"}, 2, "", usage_error("unexpected argument '-x' found", "quillmere <COMMAND>")},
        Case{"double_dash", {"--"}, 2, "", usage_error("unexpected argument '--' found", "quillmere <COMMAND>")},
        Case{"empty_word", {""}, 2, "", usage_error("unrecognized subcommand ''", "quillmere <COMMAND>")},
        Case{"help_of_unknown",
             {"help", "serve", "x"},
             2,
             "",
             usage_error("unrecognized subcommand 'x'", "quillmere help [COMMAND]...")},
        Case{"invalid_utf8",
             {"serve", "\xff"},
             2,
             "",
             usage_error("invalid UTF-8 was detected in one or more arguments", "quillmere serve")},
        Case{"invalid_utf8_url",
             {"version", "update", "--url", "a\xc0\xaf"},
             2,
             "",
             usage_error("invalid UTF-8 was detected in one or more arguments", "quillmere version update [OPTIONS]")}),
    [](const auto& instance) { return std::string(instance.param.name); });

// --version, -V, version and version show print the same line.
TEST(VersionLine, IsTheNameAndTheBanner) {
  // The first run sets the expected line; every other spelling must match it byte for byte.
  auto first = run({"--version"});
  EXPECT_EQ(first.exit.code, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(is_version_line(first.out)) << first.out;
  for (std::vector<std::string> args : {std::vector<std::string>{"-V"}, {"version"}, {"version", "show"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit.code, 0) << args.back();
    EXPECT_EQ(r.out, first.out) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
  }
}

TEST(ProgramName, UsageLinesUseTheFileNameAsStarted) {
  // Only the last component of argv0 appears in usage lines: /opt/x/qm.exe is shown as qm.exe.
  auto r =
      qm::test::run(qm::test::binary(), {.args = {"serve", "--bogus"}, .env = plain_env(), .argv0 = "/opt/x/qm.exe"});
  // Status 2, as for every usage error.
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.err, usage_error("unexpected argument '--bogus' found", "qm.exe serve"));
}

TEST(VersionCommands, WriteNoLogLineWhateverTheFilter) {
  // Even with the log filter at trace, the version command writes nothing to stderr.
  auto r = run({"version"}, {{"QUILLMERE_LOG", "trace"}});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_TRUE(is_version_line(r.out)) << r.out;
  EXPECT_EQ(r.err, "");
}

// A server that cannot be built ends `serve` with a report before any
// transport starts: nothing reaches standard output.
TEST(Serve, BadForgeHostEndsWithAReport) {
  auto env = plain_env();
  env["FORGEJO_HOST"] = "not a url";
  // NO_COLOR keeps the report unstyled, so "Error: " and the Location heading can be matched as
  // plain text.
  env["NO_COLOR"] = "1";
  auto r = run({"serve"}, env);
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_NE(r.err.find("\n\nLocation:\n    "), std::string::npos) << r.err;
  // The startup message is absent, which shows that the failure came before the server started.
  EXPECT_EQ(r.err.find("starting quillmere"), std::string::npos) << r.err;
}

// Styling only on request when the output is not a terminal.
TEST(Styling, ForcedColourStylesHelpAndErrors) {
  // CLICOLOR_FORCE styles the output even though it goes to a pipe. Bold plus underline marks the
  // Usage heading, and stripping the escapes must leave exactly the plain help.
  auto r = run({"--help"}, {{"CLICOLOR_FORCE", "1"}});
  EXPECT_NE(r.out.find("\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mquillmere\x1b[0m <COMMAND>"), std::string::npos) << r.out;
  EXPECT_EQ(strip_styles(r.out), kRootHelp);

  auto e = run({"bogus"}, {{"CLICOLOR_FORCE", "1"}});
  EXPECT_TRUE(e.err.starts_with("\x1b[1m\x1b[31merror:\x1b[0m unrecognized subcommand '\x1b[33mbogus\x1b[0m'"))
      << e.err;
  EXPECT_EQ(strip_styles(e.err), usage_error("unrecognized subcommand 'bogus'", "quillmere <COMMAND>"));

  // NO_COLOR wins over CLICOLOR_FORCE, CLICOLOR_FORCE=0 forces nothing, and CLICOLOR=1 alone does
  // not style output sent to a pipe.
  for (EnvChanges env : {EnvChanges{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, EnvChanges{{"CLICOLOR_FORCE", "0"}},
                         EnvChanges{{"CLICOLOR", "1"}}}) {
    EXPECT_EQ(run({"--help"}, env).out, kRootHelp);
  }
}

// On a terminal (a pseudo-terminal from script(1)) help is styled unless
// NO_COLOR or CLICOLOR=0 asks otherwise, or the terminal is dumb.
TEST(Styling, TerminalOutputIsStyled) {
#ifdef _WIN32
  GTEST_SKIP() << "script(1) and pseudo-terminals are Linux's";
#endif
  struct TtyCase {
    EnvChanges env;
    bool styled;
  };
  for (const TtyCase& c :
       {TtyCase{{{"TERM", "xterm"}}, true}, TtyCase{{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
        TtyCase{{{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false}, TtyCase{{{"TERM", "dumb"}}, false}}) {
    EnvChanges env = plain_env();
    for (auto& [k, v] : c.env) env[k] = v;
    // script -qec runs the command on a pseudo-terminal without its own banner and returns the
    // command's exit code. Its transcript file is /dev/null, so only the terminal output is
    // captured.
    auto r = qm::test::run("script", {.args = {"-qec", qm::test::binary() + " --help", "/dev/null"}, .env = env});
    // Exit code 127 or a negative code is taken to mean that script(1) is missing, and the test is
    // skipped rather than failed.
    if (r.exit.code == 127 || r.exit.code < 0) GTEST_SKIP() << "script(1) is not available";
    EXPECT_EQ(r.out.find("\x1b[1m\x1b[4mUsage:\x1b[0m") != std::string::npos, c.styled) << r.out;
    EXPECT_NE(r.out.find("Model Context Protocol server exposing Forgejo operations"), std::string::npos) << r.out;
  }
}

// When the event loop or its threads cannot be created, nothing else runs.
// A stack limit of a terabyte makes every new thread's stack unobtainable.
TEST(Runtime, FailureEndsWith101BeforeTheCommandLine) {
#ifdef _WIN32
  GTEST_SKIP() << "prlimit(1) is Linux's; Windows has no stack limit a parent can set";
#endif
  // The stack limit is given in bytes: 1099511627776 is 2^40.
  auto r = qm::test::run("prlimit",
                         {.args = {"--stack=1099511627776", "--", qm::test::binary(), "--help"}, .env = plain_env()});
  // A zero exit means the help was printed normally, so the limit had no effect on this machine.
  if (r.exit.code == 0) GTEST_SKIP() << "this machine grants terabyte thread stacks; cannot provoke the failure";
  EXPECT_EQ(r.exit.code, 101);
  EXPECT_EQ(r.out, "");
  // Only the leading words of the runtime failure's report are checked, not its thread id or
  // details.
  EXPECT_TRUE(r.err.starts_with("\nquillmere: the main thread (id ")) << r.err;
  auto at = r.err.find("\nFailed building the Runtime: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  // Cuts out the "Failed building the Runtime" line without its newlines, and then requires the
  // operating system's error number in it.
  auto line = r.err.substr(at + 1, r.err.find('\n', at + 1) - at - 1);
  EXPECT_NE(line.find("(os error "), std::string::npos) << line;
}

// The parsed value, where the process output cannot show it.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<qm::UpdateArgs> update;  // nullopt: `version` alone
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, GivesUpdateArgs) {
  const auto& c = GetParam();
  // cli::parse expects the program name as its first word, as in a real argv.
  std::vector<std::string> args{"quillmere"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto parsed = qm::cli::parse(args, {});
  // When parsing ends instead of producing a value, the ending's text is shown as the failure
  // message.
  ASSERT_TRUE(std::holds_alternative<qm::Cli>(parsed)) << std::get<qm::cli::Ending>(parsed).text;
  auto& version = std::get<qm::Version>(std::get<qm::Cli>(parsed).command);
  if (!c.update) {
    // An absent nested command is what version alone parses to, and run then treats it as show.
    EXPECT_FALSE(version.command.has_value());
    return;
  }
  ASSERT_TRUE(version.command.has_value());
  ASSERT_TRUE(std::holds_alternative<qm::UpdateArgs>(*version.command));
  EXPECT_EQ(std::get<qm::UpdateArgs>(*version.command), *c.update);
}

// The fields run url, dry_run, force: "--url=a=b --dry-run" gives {"a=b", true, false}, and
// "--url=" gives a URL that is present but empty. Only the first "=" splits name from value.
INSTANTIATE_TEST_SUITE_P(
    Update, Parse,
    testing::Values(
        ParseCase{"version_alone", {"version"}, std::nullopt},
        ParseCase{"joined_url", {"version", "update", "--url=X", "--force"}, qm::UpdateArgs{"X", false, true}},
        ParseCase{"separate_url", {"version", "update", "--force", "--url", "X"}, qm::UpdateArgs{"X", false, true}},
        ParseCase{"empty_url", {"version", "update", "--url="}, qm::UpdateArgs{"", false, false}},
        ParseCase{
            "url_with_equals", {"version", "update", "--url=a=b", "--dry-run"}, qm::UpdateArgs{"a=b", true, false}},
        ParseCase{"none", {"version", "update"}, qm::UpdateArgs{}}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace

namespace {

// Every list of up to three words from the tree's own vocabulary and some
// strays gives a parsed value, help or version text, or a usage error.
TEST(Parse, AnyArgumentListHasAnOrderlyEnding) {
  // Besides the tree's own words, the list holds an empty word, a lone dash, the double dash, a
  // combined short flag and a byte that is not valid UTF-8.
  const std::vector<std::string> words{
      "serve",  "version", "show",      "check",   "update",    "help", "--help", "-h",  "--version", "-V", "--url",
      "--url=", "--url=x", "--dry-run", "--force", "--force=1", "-",    "--",     "-hV", "x",         "",   "\xff"};
  std::vector<std::string> args;
  // Each list is only parsed, never run. A parsed value passes. Any ending must be help or version
  // text on stdout with status 0, or a usage error on stderr with status 2.
  auto check = [&] {
    std::vector<std::string> argv{"quillmere"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto parsed = qm::cli::parse(argv, {});
    if (std::holds_alternative<qm::Cli>(parsed)) return;
    const auto& e = std::get<qm::cli::Ending>(parsed);
    std::string shown;
    // Each word is bracketed in the failure message so that empty words stay visible.
    for (auto& a : args) shown += "[" + a + "]";
    if (e.status == 0) {
      EXPECT_TRUE(e.to_stdout) << shown;
      EXPECT_TRUE(e.text.ends_with("\n")) << shown;
    } else {
      EXPECT_EQ(e.status, 2) << shown;
      EXPECT_FALSE(e.to_stdout) << shown;
      EXPECT_TRUE(e.text.starts_with("error: ")) << shown;
      EXPECT_TRUE(e.text.ends_with("\n\nFor more information, try '--help'.\n")) << shown;
    }
  };
  // The 22 words give 22 + 484 + 10648 = 11154 argument lists.
  for (auto& a : words) {
    args = {a};
    check();
    for (auto& b : words) {
      args = {a, b};
      check();
      for (auto& c : words) {
        args = {a, b, c};
        check();
      }
    }
  }
}

}  // namespace
