// Whether the registry holds a build newer than the running one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "build_info.hpp"
#include "lib/report/report.hpp"

namespace qm::version {

// Whether the RFC 2822 `last_modified` is strictly later than the RFC 3339
// `build_timestamp`; none when either does not parse.
std::optional<bool> compare_build_dates(std::string_view last_modified, std::string_view build_timestamp);

struct Freshness {
  std::optional<std::string> remote;  // Last-Modified as received, when it was compared
  std::string local;                  // the build timestamp compared with
  bool newer = false;                 // meaningful only with `remote`
};

// HEAD of the download URL; an answer without a usable date is no failure.
boost::asio::awaitable<Result<Freshness>> fetch_remote_freshness(std::string url,
                                                                 std::string local = build::BUILD_TIMESTAMP);

}  // namespace qm::version
