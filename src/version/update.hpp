// `version update`: replacing the running executable with the registry's
// newest build once its digest matches the sidecar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/report/report.hpp"
#include "src/cli.hpp"

namespace qm::version::update {

boost::asio::awaitable<Result<void>> run(UpdateArgs args);

// The base URL a run uses: `url` when it holds a non-space character
// (unchanged, untrimmed), else the one fixed at build time.
std::string chosen_base_url(const std::optional<std::string>& url);

// Nanoseconds since 1970: wider than 64 bits, as the probe name allows.
__extension__ using Nanoseconds = unsigned __int128;

// ".quillmere-update-probe-{pid}-{nanoseconds since 1970}".
std::string probe_file_name(std::uint32_t pid, Nanoseconds nanoseconds);

// The executable's path with its extension replaced by (or extended with) "new".
std::filesystem::path sibling_path(const std::filesystem::path& executable);

// Creates and at once removes a probe file in `folder`.
Result<void> check_writable(const std::filesystem::path& folder);

// Runs `executable --version`; its trimmed standard output.
Result<std::string> verify_installed_binary(const std::filesystem::path& executable);

// The new build's answer without its leading "quillmere ".
std::string_view new_version_text(std::string_view output);

}  // namespace qm::version::update
