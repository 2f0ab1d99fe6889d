/*
 * Writes the build's version banner to standard output.
 */
#include "src/version/banner.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "build_info.hpp"

namespace qm::version {

void print(std::string_view line) {  // TEMP until log::write_all lands
  // The line is written as given, with no break added, and flushed so it shows at once.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string banner_line() { return fmt::format("quillmere {}\n", build::VERSION_BANNER); }

void show() { print(banner_line()); }

}  // namespace qm::version
