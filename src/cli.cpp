/*
 * Parses the command line against a fixed tree of constant Command records linked by pointer, and
 * renders help and usage errors. parse walks the arguments left to right and extends a CommandPath
 * from the root each time a word names a subcommand; options are checked only against the command
 * reached so far. Help and version end parsing at once with an Ending for standard output, and
 * every problem ends it with a status-2 usage error for standard error. Once the arguments run
 * out, the last command on the path decides the Cli value. Styling is chosen per stream and
 * applied through Styler.
 */
#include "src/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/sys/sys.hpp"
#include "lib/text/utf8.hpp"
#include "src/version/banner.hpp"

namespace qm::cli {

namespace {

// Long names are matched exactly, with no abbreviation.
struct OptionSpec {
  std::string_view long_name;   // without the dashes
  char short_name;              // 0 when it has none
  std::string_view value_name;  // empty for a flag
  std::string_view help;
};

// Picks only the placeholder shown after the command words in the usage line; parsing goes by
// subcommands and options.
enum class Pattern { none, required_command, optional_command, options, command_list };

struct Command {
  std::string_view name;
  std::string_view about;
  Pattern pattern;
  std::vector<const Command*> subcommands;  // the parser's `help` comes after these
  std::vector<OptionSpec> options;          // besides -h/--help (and the root's -V/--version)
  // Only the root sets it, so -V/--version works only before a subcommand has been chosen.
  bool has_version = false;
};

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// A command with no subcommands and no options takes nothing after it; any further word is an
// unexpected argument.
const Command kServe{
    "serve", "Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)", Pattern::none, {}, {}};
const Command kShow{"show", "Print the version banner (default when no subcommand is given)", Pattern::none, {}, {}};
const Command kCheck{
    "check", "Query the Generic Package registry for whether a newer build is available", Pattern::none, {}, {}};
// These are the only OptionSpecs in the tree, and parse stores every option it accepts into
// UpdateArgs on that basis.
const Command kUpdate{
    "update",
    "Replace the running binary with the latest from the Generic Package registry",
    Pattern::options,
    {},
    {{"url", 0, "URL", "Override the package base URL baked at build time via `QUILLMERE_UPDATE_URL`"},
     {"dry-run", 0, "", "Print what would happen without downloading or replacing"},
     {"force", 0, "", "Download and replace even when the remote build is not newer than the running binary"}}};
// A path ending at `version` yields a Version whose command is left empty.
const Command kVersion{"version",
                       "Show version, check for updates, or replace the running binary",
                       Pattern::optional_command,
                       {&kShow, &kCheck, &kUpdate},
                       {}};
// A path ending at the root is a usage error, since a subcommand is required.
const Command kRoot{"quillmere",
                    "Model Context Protocol server exposing Forgejo operations",
                    Pattern::required_command,
                    {&kServe, &kVersion},
                    {},
                    true};
// The parser's own `help` subcommand, under the root and under `version`.
const Command kHelp{"help", kHelpAbout, Pattern::command_list, {}, {}};

// Wraps text in ANSI SGR sequences followed by a reset; when off, it returns the text unchanged.
class Styler {
 public:
  explicit Styler(bool on) : on_(on) {}
  std::string header(std::string_view s) const { return wrap("\x1b[1m\x1b[4m", s); }
  std::string literal(std::string_view s) const { return wrap("\x1b[1m", s); }
  std::string error(std::string_view s) const { return wrap("\x1b[1m\x1b[31m", s); }
  std::string invalid(std::string_view s) const { return wrap("\x1b[33m", s); }

 private:
  std::string wrap(std::string_view sgr, std::string_view s) const {
    if (!on_) return std::string(s);
    return fmt::format("{}{}\x1b[0m", sgr, s);
  }
  bool on_;
};

// The program name and the names from the root down to a command.
struct CommandPath {
  std::string program;
  std::vector<const Command*> commands;  // root first

  // The path always starts with the root, so back() has a command to return.
  const Command& current() const { return *commands.back(); }
};

// The root is skipped because the program name stands for it, giving for example "quillmere
// version update [OPTIONS]".
std::string usage_line(const CommandPath& path, const Styler& st) {
  std::string plain_words = path.program;
  for (std::size_t i = 1; i < path.commands.size(); ++i) {
    plain_words += ' ';
    plain_words += path.commands[i]->name;
  }
  std::string line = st.header("Usage:") + " " + st.literal(plain_words);
  switch (path.current().pattern) {
    case Pattern::none: break;
    case Pattern::required_command: line += " <COMMAND>"; break;
    case Pattern::optional_command: line += " [COMMAND]"; break;
    case Pattern::options: line += " [OPTIONS]"; break;
    case Pattern::command_list: line += " [COMMAND]..."; break;
  }
  return line;
}

// One aligned section: entries of (styled name, plain width, help text).
struct Entry {
  std::string name;
  // Given separately because `name` may hold escape sequences that take no columns.
  std::size_t width;
  std::string_view help;
};

void append_section(std::string& out, const Styler& st, std::string_view heading, const std::vector<Entry>& entries) {
  std::size_t longest = 0;
  for (const Entry& e : entries) longest = std::max(longest, e.width);
  out += '\n';
  out += st.header(heading);
  out += '\n';
  for (const Entry& e : entries) {
    out += "  ";
    out += e.name;
    // Pads to the longest width plus two: widths 10 and 13 get 5 and 2 spaces.
    out.append(longest - e.width + 2, ' ');
    out += e.help;
    out += '\n';
  }
}

std::string render_help(const CommandPath& path, const Styler& st) {
  const Command& cmd = path.current();
  std::string out(cmd.about);
  out += "\n\n";
  out += usage_line(path, st);
  out += '\n';

  // The help command's own page lists its arguments only, with no commands or options section.
  if (&cmd == &kHelp) {
    append_section(out, st, "Arguments:", {{"[COMMAND]...", 12, "Print help for the subcommand(s)"}});
    return out;
  }
  if (!cmd.subcommands.empty()) {
    std::vector<Entry> entries;
    for (const Command* sub : cmd.subcommands) entries.push_back({st.literal(sub->name), sub->name.size(), sub->about});
    // `help` comes last, matching find_subcommand, which tries it after the real subcommands.
    entries.push_back({st.literal("help"), 4, kHelpAbout});
    append_section(out, st, "Commands:", entries);
  }

  // Long-only options line up with the long forms of those that have a short one.
  std::vector<Entry> entries;
  for (const OptionSpec& o : cmd.options) {
    std::string name = "    " + st.literal(fmt::format("--{}", o.long_name));
    // 6 counts the four spaces and the two dashes; "--url <URL>" gives 6 + 3 + 3 + 3 = 15. The
    // four spaces line long-only options up with the "-h, " form.
    std::size_t width = 6 + o.long_name.size();
    if (!o.value_name.empty()) {
      name += fmt::format(" <{}>", o.value_name);
      width += 3 + o.value_name.size();
    }
    entries.push_back({std::move(name), width, o.help});
  }
  // 10 and 13 are the plain lengths of "-h, --help" and "-V, --version".
  entries.push_back({st.literal("-h") + ", " + st.literal("--help"), 10, "Print help"});
  if (cmd.has_version) entries.push_back({st.literal("-V") + ", " + st.literal("--version"), 13, "Print version"});
  append_section(out, st, "Options:", entries);
  return out;
}

// The usage line is that of the path reached so far, so an error after `version` shows version's
// usage.
Ending usage_error(const CommandPath& path, const Styler& st, const std::string& description) {
  return Ending{2, false,
                fmt::format("{} {}\n\n{}\n\nFor more information, try '{}'.\n", st.error("error:"), description,
                            usage_line(path, st), st.literal("--help"))};
}

std::string quoted(const Styler& st, std::string_view s) { return fmt::format("'{}'", st.invalid(s)); }

const Command* find_subcommand(const Command& cmd, std::string_view name) {
  for (const Command* sub : cmd.subcommands) {
    if (sub->name == name) return sub;
  }
  // `help` is resolved only at levels with subcommands, and only when no real subcommand has that
  // name.
  if (!cmd.subcommands.empty() && name == "help") return &kHelp;
  return nullptr;
}

// A lone "-" counts as a word, not as an option.
bool looks_like_option(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// Keeps the last path component, so "/opt/bin/qm" gives "qm"; a missing argv[0] or one ending in a
// separator falls back to "quillmere".
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return "quillmere";
  std::string_view p = args[0];
  auto slash = p.find_last_of(sys::path_separators());
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? "quillmere" : std::string(p);
}

// After the parser's `help`: the remaining words name the command whose help is wanted.
std::variant<Cli, Ending> parse_help_words(CommandPath path, std::span<const std::string> words, Terminal terminal) {
  Styler err(terminal.style_stderr);
  CommandPath target = path;
  // For "quillmere version help update", the target starts at [root, version], then gains update,
  // whose help is shown. Errors still use `path`, which ends in `help`.
  target.commands.pop_back();  // `help` itself
  for (const std::string& w : words) {
    if (!text::valid_utf8(w)) return usage_error(path, err, "invalid UTF-8 was detected in one or more arguments");
    if (looks_like_option(w))
      return usage_error(path, err, fmt::format("unexpected argument {} found", quoted(err, w)));
    const Command* sub = find_subcommand(target.current(), w);
    if (sub == nullptr) return usage_error(path, err, fmt::format("unrecognized subcommand {}", quoted(err, w)));
    target.commands.push_back(sub);
  }
  // The help goes to standard output, so it is styled for that stream, while errors are styled for
  // standard error.
  return Ending{0, true, render_help(target, Styler(terminal.style_stdout))};
}

// True only when the variable is set, non-empty and different from `zero`.
bool env_set_to_other_than(const char* name, std::string_view zero) {
  auto v = sys::env_value(name);
  return v && !v->empty() && *v != zero;
}

// NO_COLOR wins over all, a non-zero CLICOLOR_FORCE then forces styling even off a terminal, and
// CLICOLOR=0 turns it off; only after these is the stream itself asked.
bool want_style(int fd) {
  if (env_set_to_other_than("NO_COLOR", "")) return false;
  if (env_set_to_other_than("CLICOLOR_FORCE", "0")) return true;
  if (sys::env_value("CLICOLOR") == "0") return false;
  if (!sys::is_terminal(fd)) return false;
  auto term = sys::env_value("TERM");
  bool term_colours = term && *term != "dumb";
  // On a terminal with TERM unset or "dumb", styling still comes on when CLICOLOR is set to
  // non-zero or CI is present.
  return term_colours || env_set_to_other_than("CLICOLOR", "0") || sys::env_value("CI").has_value();
}

}  // namespace

// File descriptors 1 and 2 are standard output and standard error.
Terminal detect_terminal() { return Terminal{want_style(1), want_style(2)}; }

std::variant<Cli, Ending> parse(const std::vector<std::string>& args, Terminal terminal) {
  CommandPath path{program_name(args), {&kRoot}};
  Styler out(terminal.style_stdout);
  Styler err(terminal.style_stderr);

  // With no arguments the root help goes to standard error with status 2, so it is styled for that
  // stream.
  if (args.size() <= 1) return Ending{2, false, render_help(path, err)};

  UpdateArgs update;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!text::valid_utf8(a)) return usage_error(path, err, "invalid UTF-8 was detected in one or more arguments");
    const Command& cmd = path.current();

    // Checked before everything else, so "-h" anywhere shows the help of the command reached so
    // far: "quillmere version -h" shows version's help.
    if (a == "--help" || a == "-h") return Ending{0, true, render_help(path, out)};
    if (cmd.has_version && (a == "--version" || a == "-V")) {
      return Ending{0, true, version::banner_line()};
    }

    if (a.starts_with("--") && a.size() > 2) {
      std::string_view body = std::string_view(a).substr(2);
      // "--url=x" splits into name "url" and value "x"; "--url=" gives an empty value, which is
      // kept.
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      std::optional<std::string_view> joined;
      if (eq != std::string_view::npos) joined = body.substr(eq + 1);

      const OptionSpec* spec = nullptr;
      for (const OptionSpec& o : cmd.options) {
        if (o.long_name == name) spec = &o;
      }
      // A builtin gets this far only with "=", as in "--help=x", because the bare forms returned
      // above.
      bool builtin = name == "help" || (cmd.has_version && name == "version");
      if (spec == nullptr && !builtin) {
        return usage_error(path, err,
                           fmt::format("unexpected argument {} found", quoted(err, fmt::format("--{}", name))));
      }
      if (spec == nullptr || (spec->value_name.empty() && joined)) {
        // A flag given a value with "=" (a bare --help or --version acted above).
        return usage_error(path, err,
                           fmt::format("unexpected value {} for '{}' found; no more were expected",
                                       quoted(err, *joined), err.literal(fmt::format("--{}", name))));
      }
      // Only update's options reach here.
      bool seen = name == "url" ? update.url.has_value() : name == "dry-run" ? update.dry_run : update.force;
      if (seen) {
        return usage_error(
            path, err,
            fmt::format("the argument '{}' cannot be used multiple times", err.literal(fmt::format("--{}", name))));
      }
      if (name == "url") {
        if (!joined) {
          // The next argument is taken as the value unless there is none or it looks like an
          // option, so "--url -x" fails while "--url -" gives "-".
          if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
            return usage_error(
                path, err,
                fmt::format("a value is required for '{}' but none was supplied", err.literal("--url <URL>")));
          }
          // Consumes the value, so the loop does not read it again as an argument.
          ++i;
          if (!text::valid_utf8(args[i])) {
            return usage_error(path, err, "invalid UTF-8 was detected in one or more arguments");
          }
          joined = args[i];
        }
        update.url = std::string(*joined);
      } else if (name == "dry-run") {
        update.dry_run = true;
      } else {
        update.force = true;
      }
      continue;
    }

    if (looks_like_option(a)) {
      // In a cluster of short flags the first one decides.
      if (a[1] == 'h') return Ending{0, true, render_help(path, out)};
      if (a[1] == 'V' && cmd.has_version) return Ending{0, true, version::banner_line()};
      return usage_error(path, err, fmt::format("unexpected argument {} found", quoted(err, fmt::format("-{}", a[1]))));
    }

    // A word: a subcommand at a level that takes one, otherwise unexpected.
    if (!cmd.subcommands.empty()) {
      const Command* sub = find_subcommand(cmd, a);
      if (sub == nullptr) return usage_error(path, err, fmt::format("unrecognized subcommand {}", quoted(err, a)));
      path.commands.push_back(sub);
      if (sub == &kHelp) {
        // Every argument after `help` goes to parse_help_words, so none of them is read as an
        // option here.
        return parse_help_words(path, std::span<const std::string>(args).subspan(i + 1), terminal);
      }
      continue;
    }
    // A word at a command that takes no subcommand.
    return usage_error(path, err, fmt::format("unexpected argument {} found", quoted(err, a)));
  }

  const Command& last = path.current();
  if (&last == &kRoot) {
    return usage_error(path, err,
                       fmt::format("'{}' requires a subcommand but one was not provided", err.literal(path.program)));
  }
  if (&last == &kServe) return Cli{Cli::Serve{}};
  // A path ending at `version` matches none of the tests below, which leaves `command` empty.
  Version version;
  if (&last == &kShow) version.command = Version::Show{};
  if (&last == &kCheck) version.command = Version::Check{};
  // Only a path ending at `update` can have filled `update`, because only that command has
  // options.
  if (&last == &kUpdate) version.command = update;
  return Cli{version};
}

void finish(const Ending& ending) {
  // Flushes stdio buffers first, since _Exit skips the flushing that exit would do and earlier
  // output must come before this text.
  std::fflush(nullptr);
  log::write_all(ending.to_stdout ? 1 : 2, ending.text);
  std::_Exit(ending.status);
}

}  // namespace qm::cli
