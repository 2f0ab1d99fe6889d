/*
 * Reads the variable through getenv and keeps it only when its bytes are valid UTF-8, viewing
 * getenv's string without copying it.
 */
#include "lib/text/env.hpp"

#include <cstdlib>

#include "lib/text/utf8.hpp"

namespace qm::text {

std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace qm::text
