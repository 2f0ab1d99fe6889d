// How the status of a forge answer becomes the operation's outcome, and the
// texts of its failures.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/httpclient/http.hpp"
#include "lib/report/report.hpp"

namespace qm::forgejo {

inline constexpr std::string_view NOT_STRUCTURED = "the response from forgejo was not properly structured";

// A forge error status an operation knows, with its kind text.
struct ListedStatus {
  int status;
  std::string_view kind;
};

inline constexpr ListedStatus CURRENT_USER_ERRORS[] = {{401, "unauthorized"}, {403, "access denied"}};
inline constexpr ListedStatus REPO_ERRORS[] = {{404, "not found"}};
inline constexpr ListedStatus ISSUE_LIST_ERRORS[] = {{404, "not found"}, {422, "validation failed"}};
inline constexpr ListedStatus ISSUE_ERRORS[] = {{404, "not found"}};

// "unexpected status code {} {}" with the number and its reason phrase.
std::string unexpected_status(int status);

// 200 passes. A listed status fails with its kind text, then ": " and the
// forge's "message" when its error object has one; a body that is not such
// an object fails as not properly structured. Any other status is
// unexpected.
Result<void> check_status(int status, std::string_view body, std::span<const ListedStatus> listed);

// The issue list's total count is not used, but must be a signed 64-bit
// decimal integer when present.
Result<void> check_total_count(const httpclient::Headers& headers);

}  // namespace qm::forgejo
