/*
 * Formats how a captured child ended: an exit code in decimal, or in hexadecimal when bit 31 is
 * set, or a signal with its system name when known, plus a core-dump note.
 */
#include "src/version/spawn.hpp"

#include <fmt/format.h>

#include "lib/sys/sys.hpp"

namespace qm::version {

std::string Captured::status_text() const {
  if (exited) {
    // For example, a code of -1 prints as 0xffffffff.
    if (static_cast<unsigned>(code) & 0x80000000u) return fmt::format("exit code: {:#x}", static_cast<unsigned>(code));
    return fmt::format("exit code: {}", code);
  }
  auto name = sys::signal_name(code);
  std::string text = name ? fmt::format("signal: {} (SIG{})", code, *name) : fmt::format("signal: {}", code);
  if (core_dumped) text += " (core dumped)";
  return text;
}

}  // namespace qm::version
