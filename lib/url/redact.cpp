#include "lib/url/redact.hpp"

#include <optional>

namespace qm::url {

namespace {

struct UserInfo {
  std::size_t start;  // first byte of the user name
  std::size_t at;     // the "@" that ends it
};

// Where the user information lies: after the scheme's ":" and any slashes,
// up to the last "@" before the authority ends, as the URL parser reads it.
std::optional<UserInfo> find_user_info(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto start = text.find_first_not_of("/\\", colon + 1);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find_first_of("/?#", start);
  const auto at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return UserInfo{start, at};
}

}  // namespace

std::string hide_password(std::string_view text) {
  auto info = find_user_info(text);
  if (!info) return std::string(text);
  const auto colon = text.find(':', info->start);
  if (colon >= info->at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += "***";
  out += text.substr(info->at);
  return out;
}

std::string drop_user_info(std::string_view text) {
  auto info = find_user_info(text);
  if (!info) return std::string(text);
  std::string out(text.substr(0, info->start));
  out += text.substr(info->at + 1);
  return out;
}

}  // namespace qm::url
