// Mutated stores through the reader and writer, under the sanitizers of the
// test build: a deterministic, short cousin of the fuzz target.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/mutate.hpp"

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
    qm::testing::mutate(text, rng, {alphabet, sizeof alphabet - 1}, 3);
    std::string broken = testing::broken_store_invariant(text);
    ASSERT_TRUE(broken.empty()) << broken << "\ninput: " << text;
  }
}

}  // namespace
}  // namespace qm::tw
