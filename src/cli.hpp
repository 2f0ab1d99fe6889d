// The command line: the command tree, its help texts, usage errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

struct UpdateArgs {
  std::optional<std::string> url;
  bool dry_run = false;
  bool force = false;

  bool operator==(const UpdateArgs&) const = default;
};

struct Version {
  struct Show {
    bool operator==(const Show&) const = default;
  };
  struct Check {
    bool operator==(const Check&) const = default;
  };
  // Absent when `version` was given alone (which means `show`).
  std::optional<std::variant<Show, Check, UpdateArgs>> command;
};

struct Cli {
  struct Serve {};
  std::variant<Serve, Version> command;
};

namespace cli {

// Where help and usage errors would go, and whether each is styled.
struct Terminal {
  bool style_stdout = false;
  bool style_stderr = false;
};

// The styling decision for the process's own standard output and error,
// from whether each is a terminal and NO_COLOR, CLICOLOR, CLICOLOR_FORCE.
Terminal detect_terminal();

// The parser's own ending: help or version text (status 0, standard
// output), the root help after a start without arguments or a usage error
// (status 2, standard error).
struct Ending {
  int status;
  bool to_stdout;
  std::string text;
};

// `args` is the whole argument list, the program's path first.
std::variant<Cli, Ending> parse(const std::vector<std::string>& args, Terminal terminal);

// Writes the ending's text and ends the process with its status, without
// waiting for anything still running.
[[noreturn]] void finish(const Ending& ending);

}  // namespace cli
}  // namespace qm
