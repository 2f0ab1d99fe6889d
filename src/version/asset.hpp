// Where the registry publishes this platform's executable.
#pragma once

#include <string>
#include <string_view>

#include "lib/report/report.hpp"

namespace qm::version {

// The file name of this platform's published executable.
Result<std::string_view> asset_name();

// "{base}/latest/{asset}", every trailing "/" of the base removed.
std::string build_download_url(std::string_view base, std::string_view asset);

}  // namespace qm::version
