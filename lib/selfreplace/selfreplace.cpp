/*
 * Builds hidden names next to a target file for the per-system replacement sources to stage new
 * content in and to move old files aside to.
 */
#include "lib/selfreplace/selfreplace.hpp"

#include <atomic>
#include <random>

#include <fmt/format.h>

#include "lib/selfreplace/sibling.hpp"
#include "lib/sys/sys.hpp"

namespace qm::selfreplace {

namespace fs = std::filesystem;

Result<fs::path> detail::unique_sibling(const fs::path& target, std::string_view kind) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The name joins the target's file name, the kind, the process id, a counter shared by the
  // process's threads and a random 32-bit value, so runs differ by process id and calls within one
  // run differ by counter.
  QM_TRY(fs::path name,
         sys::path_of_utf8(fmt::format(".{}.{}-{}-{}-{:08x}", sys::utf8_of_path(target.filename()), kind,
                                       sys::process_id(), counter.fetch_add(1), static_cast<std::uint32_t>(random()))));
  return target.parent_path() / name;
}

}  // namespace qm::selfreplace
