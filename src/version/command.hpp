// The `version` subcommand: the running build's identity, the registry's
// download URL, the freshness check, `show`, and the dispatch to `check`
// and `update`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "build_info.hpp"
#include "lib/report/report.hpp"
#include "src/cli.hpp"

namespace qm::version {

// The file name of this platform's published executable.
Result<std::string_view> asset_name();

// "{base}/latest/{asset}", every trailing "/" of the base removed.
std::string build_download_url(std::string_view base, std::string_view asset);

// Whether the RFC 2822 `last_modified` is strictly later than the RFC 3339
// `build_timestamp`; none when either does not parse.
std::optional<bool> compare_build_dates(std::string_view last_modified, std::string_view build_timestamp);

struct Freshness {
  std::optional<std::string> remote;  // Last-Modified as received, when it was compared
  std::string local;                  // the build timestamp compared with
  bool newer = false;                 // meaningful only with `remote`
};

// HEAD of the download URL; an answer without a usable date is no failure.
boost::asio::awaitable<Result<Freshness>> fetch_remote_freshness(
    std::string url, std::string local = build::BUILD_TIMESTAMP);

// Writes one result line (with its line break) to standard output.
void print(std::string_view line);

// "quillmere {banner}" and a line break: what `show` and `--version` print.
std::string banner_line();

void show();

// `show` when no nested subcommand was given, else `check` or `update`.
boost::asio::awaitable<Result<void>> run(Version version);

}  // namespace qm::version
