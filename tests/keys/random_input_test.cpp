// Mutated stores through the reader and writer, under the sanitizers of the
// test build: a deterministic, short cousin of the fuzz target.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/keys/invariants.hpp"

namespace qm::tw {
namespace {

TEST(StoreRandomInput, InvariantsHold) {
  const std::string seeds[] = {
      R"({"hosts":{"h":{"type":"OAuth","name":"n","token":"t","refresh_token":"r",)"
      R"("expires_at":[2024,366,1,2,3,4,1,-30,0]},"a":{"name":"x","type":"Application","token":"\t"}},)"
      R"("aliases":{"b":"h","b":"a"},"default_ssh":["b","a","b"],"x":[[{}]]})",
      R"([{"h":["OAuth","n","t","r",[-9999,1,0,0,0,0,-25,59,59]],"i":["Application","n","t"]},{},["s"]])",
  };
  const char alphabet[] = "{}[],:\"\\u0123456789-e. typeOAuthApplicationhosts\n\xc3\xa9\xff";
  std::mt19937_64 rng(20240602);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[pick(std::size(seeds))];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      char c = pick(4) == 0 ? static_cast<char>(rng()) : alphabet[pick(sizeof alphabet - 1)];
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
    std::string broken = testing::broken_store_invariant(text);
    ASSERT_TRUE(broken.empty()) << broken << "\ninput: " << text;
  }
}

}  // namespace
}  // namespace qm::tw
