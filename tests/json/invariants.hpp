// What must hold for any input of the JSON reader, checked by the fuzz target
// and by the random-input test: an accepted document writes (compact and
// pretty) to text that reads back equal and writes the same again, skipping
// accepts it too, and a refused one gets a position inside the input.
#pragma once

#include <string>
#include <string_view>

#include "lib/json/parse.hpp"
#include "lib/json/reader.hpp"
#include "lib/json/writer.hpp"

namespace qm::json::testing {

// Empty when all holds, else what failed.
inline std::string broken_invariant(std::string_view text) {
  auto value = parse(text);
  Reader skipper(text);
  auto skipped = skipper.skip_value();
  if (skipped) skipped = skipper.end();

  if (!value) {
    const std::string& m = value.error().message();
    auto col = m.rfind(" column ");
    if (m.rfind(" at line ") == std::string::npos || col == std::string::npos) return "no position: " + m;
    if (std::stoull(m.substr(col + 8)) > text.size()) return "position past the end: " + m;
    return {};
  }
  if (!skipped) return "skipping refused an accepted document: " + skipped.error().message();
  for (const std::string& written : {write(*value), write_pretty(*value)}) {
    auto back = parse(written);
    if (!back) return "written text does not read back: " + back.error().message();
    if (!(*back == *value)) return "written text reads back different: " + written;
    if (write(*back) != write(*value)) return "second writing differs: " + written;
  }
  return {};
}

}  // namespace qm::json::testing
