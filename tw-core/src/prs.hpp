// A commit's combined status, read leniently: every member is optional and
// every member the records do not model is ignored.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/forgejo/commit_status.hpp"
#include "lib/forgejo/structure_error.hpp"
#include "lib/httpclient/http.hpp"
#include "lib/report/report.hpp"

namespace qm::json {
class Reader;
}

namespace qm::core {

struct CommitStatusLenient {
  std::optional<std::string> context;
  std::optional<std::string> description;
  std::optional<forgejo::CommitStatusState> status;
  std::optional<std::string> target_url;  // kept as text, not parsed

  // One whole JSON document.
  static Result<CommitStatusLenient> from_json(std::string_view document);

  friend bool operator==(const CommitStatusLenient&, const CommitStatusLenient&) = default;
};

struct CombinedStatusLenient {
  std::optional<std::vector<CommitStatusLenient>> statuses;  // in the answer's order

  static Result<CombinedStatusLenient> from_json(std::string_view document);
  // The forge client's reading of an answer: no body is "nothing was
  // returned when a value was expected"; a body that does not read carries
  // the JSON reader's message and a copy of the body. Status and headers are
  // not looked at.
  static std::expected<CombinedStatusLenient, forgejo::StructureError> from_response(httpclient::Response response,
                                                                                     bool has_body);

  friend bool operator==(const CombinedStatusLenient&, const CombinedStatusLenient&) = default;
};

// Read at the reader's position: an object member by member (unknown keys
// skipped, a repeated member "duplicate field `...`"), or an array holding
// the members in their order, missing ones at its end left absent.
Result<void> read_value(json::Reader& r, CommitStatusLenient& out);
Result<void> read_value(json::Reader& r, CombinedStatusLenient& out);

}  // namespace qm::core
