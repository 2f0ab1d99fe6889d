#include "src/version/asset.hpp"

#include <fmt/format.h>

namespace qm::version {

Result<std::string_view> asset_name() {
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
  return std::string_view("quillmere-windows-x86_64.exe");
#elif defined(__linux__) && defined(__x86_64__)
  return std::string_view("quillmere-linux-x86_64");
#else
  return fail("no executable is published for this operating system and processor");
#endif
}

std::string build_download_url(std::string_view base, std::string_view asset) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/latest/{}", base, asset);
}

}  // namespace qm::version
