// The REST paths of the forge operations, with owner and repository names
// percent-encoded as one path segment each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::forgejo {

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" becomes "%XX".
std::string encode_segment(std::string_view text);

// Which issues a list asks for: the query value of `state`.
enum class IssueStateFilter { open, closed, all };
std::string_view query_value(IssueStateFilter filter);

std::string current_user_path();
std::string repo_path(std::string_view owner, std::string_view repo);
std::string issue_list_path(std::string_view owner, std::string_view repo, IssueStateFilter filter);
std::string issue_path(std::string_view owner, std::string_view repo, std::int64_t index);

// The token endpoint, relative to the base URL.
inline constexpr std::string_view TOKEN_PATH = "login/oauth/access_token";

}  // namespace qm::forgejo
