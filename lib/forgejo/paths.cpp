/*
 * Builds the REST path text of each forge operation: owner and repository names are each
 * percent-encoded into one path segment, repo_path joins them under the repos prefix, and the
 * issue paths add either a state query or an issue number to that prefix.
 */
#include "lib/forgejo/paths.hpp"

#include <fmt/format.h>

#include "lib/url/percent.hpp"

namespace qm::forgejo {

std::string encode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  url::append_encoded(out, text, url::all_but_unreserved_set);
  return out;
}

std::string_view query_value(IssueStateFilter filter) {
  switch (filter) {
    case IssueStateFilter::closed: return "closed";
    case IssueStateFilter::all: return "all";
    case IssueStateFilter::open: break;
  }
  // Reached for open and for any value outside the three enumerators, so both ask for open issues.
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
