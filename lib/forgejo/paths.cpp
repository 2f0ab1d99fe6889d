#include "lib/forgejo/paths.hpp"

#include <fmt/format.h>

namespace qm::forgejo {

std::string encode_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

std::string_view query_value(IssueStateFilter filter) {
  switch (filter) {
    case IssueStateFilter::closed: return "closed";
    case IssueStateFilter::all: return "all";
    case IssueStateFilter::open: break;
  }
  return "open";
}

std::string current_user_path() { return "/api/v1/user"; }

std::string repo_path(std::string_view owner, std::string_view repo) {
  return fmt::format("/api/v1/repos/{}/{}", encode_segment(owner), encode_segment(repo));
}

std::string issue_list_path(std::string_view owner, std::string_view repo, IssueStateFilter filter) {
  return fmt::format("{}/issues?state={}", repo_path(owner, repo), query_value(filter));
}

std::string issue_path(std::string_view owner, std::string_view repo, std::int64_t index) {
  return fmt::format("{}/issues/{}", repo_path(owner, repo), index);
}

}  // namespace qm::forgejo
