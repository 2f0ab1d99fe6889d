/*
 * Parses [HOST/]OWNER/NAME text into a RepoArg by splitting at slashes from the right.
 */
#include "tw-core/src/repo_arg.hpp"

namespace qm::core {

std::expected<RepoArg, RepoArgError> RepoArg::parse(std::string_view text) {
  const auto last = text.rfind('/');
  if (last == std::string_view::npos) return std::unexpected(RepoArgError{});
  std::string_view name = text.substr(last + 1);
  // Only one ".git" is stripped: "o/x.git.git" gives name "x.git".
  if (name.ends_with(".git")) name.remove_suffix(4);
  const std::string_view before = text.substr(0, last);
  RepoArg arg;
  arg.name = name;
  // Everything before the second-to-last slash is the host: "a/b/o/n" gives host "a/b", owner "o".
  if (const auto owner_start = before.rfind('/'); owner_start != std::string_view::npos) {
    arg.host = std::string(before.substr(0, owner_start));
    arg.owner = before.substr(owner_start + 1);
  } else {
    arg.owner = before;
  }
  return arg;
}

std::string RepoArg::to_string() const { return fmt::format("{}", *this); }

}  // namespace qm::core
