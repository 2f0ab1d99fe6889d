// What must hold for any input of the store reader, checked by the fuzz
// target and by the random-input test: a refused document gets a position
// inside the input; an accepted one writes a canonical document that reads
// back to the same store and writes the same bytes again.
#pragma once

#include <string>
#include <string_view>

#include "tw-client/src/keys.hpp"

namespace qm::tw::testing {

// Empty when all holds, else what failed.
inline std::string broken_store_invariant(std::string_view text) {
  auto store = read_store(text);
  if (!store) {
    const std::string& m = store.error().message();
    auto col = m.rfind(" column ");
    if (m.rfind(" at line ") == std::string::npos || col == std::string::npos) return "no position: " + m;
    if (std::stoull(m.substr(col + 8)) > text.size()) return "position past the end: " + m;
    return {};
  }
  std::string written = write_store(*store);
  auto back = read_store(written);
  if (!back) return "written store does not read back: " + back.error().message();
  if (!(*back == *store)) return "written store reads back different: " + written;
  if (write_store(*back) != written) return "second writing differs: " + written;
  return {};
}

}  // namespace qm::tw::testing
