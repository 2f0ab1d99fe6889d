// A repository named on a command line as [HOST/]OWNER/NAME.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qm::core {

// A text without any "/". Names the expected form, nothing of the input.
struct RepoArgError {
  static constexpr std::string_view MESSAGE = "repo name should be in the format [HOST/]OWNER/NAME";
  std::string_view message() const { return MESSAGE; }
  friend bool operator==(RepoArgError, RepoArgError) = default;
};

struct RepoArg {
  std::optional<std::string> host;  // everything before the owner, "/" included
  std::string owner;
  std::string name;  // without a trailing ".git"

  // Splits at the last two "/"; nothing is validated further, so empty parts
  // are accepted.
  static std::expected<RepoArg, RepoArgError> parse(std::string_view text);

  // "host/owner/name", or "owner/name" without a host.
  std::string to_string() const;

  friend bool operator==(const RepoArg&, const RepoArg&) = default;
};

}  // namespace qm::core

template <>
struct fmt::formatter<qm::core::RepoArg> : fmt::formatter<std::string_view> {
  auto format(const qm::core::RepoArg& arg, fmt::format_context& ctx) const {
    if (arg.host) return fmt::format_to(ctx.out(), "{}/{}/{}", *arg.host, arg.owner, arg.name);
    return fmt::format_to(ctx.out(), "{}/{}", arg.owner, arg.name);
  }
};

template <>
struct fmt::formatter<qm::core::RepoArgError> : fmt::formatter<std::string_view> {
  auto format(const qm::core::RepoArgError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
