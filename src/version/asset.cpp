/*
 * Names this platform's published executable and builds its download URL.
 */
#include "src/version/asset.hpp"

#include <fmt/format.h>

#include "lib/sys/sys.hpp"

namespace qm::version {

Result<std::string_view> asset_name() {
  // Computed once per process; a platform that sys cannot name is cached as none and fails on
  // every call.
  static const std::optional<std::string> name = []() -> std::optional<std::string> {
    auto platform = sys::platform_name();
    if (!platform) return std::nullopt;
    return fmt::format("quillmere-{}{}", *platform, sys::executable_suffix());
  }();
  if (!name) return fail("no executable is published for this operating system and processor");
  return std::string_view(*name);
}

std::string build_download_url(std::string_view base, std::string_view asset) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/latest/{}", base, asset);
}

}  // namespace qm::version
