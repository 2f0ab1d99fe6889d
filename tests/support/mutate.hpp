// Small random edits of a seed document, for the deterministic cousins of
// the fuzz targets that run in every test run.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace qm::testing {

// Applies 1 to max_edits insertions, deletions or replacements, drawing
// mostly from `alphabet` and sometimes any byte.
inline void mutate(std::string& text, std::mt19937_64& rng, std::string_view alphabet, std::size_t max_edits) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (std::size_t edits = 1 + pick(max_edits); edits > 0; --edits) {
    char c = pick(4) == 0 ? static_cast<char>(rng()) : alphabet[pick(alphabet.size())];
    std::size_t at = pick(text.size() + 1);
    switch (pick(3)) {
      case 0: text.insert(at, 1, c); break;
      case 1:
        if (at < text.size()) text.erase(at, 1 + pick(3));
        break;
      default:
        if (at < text.size()) text[at] = c;
    }
  }
}

}  // namespace qm::testing
