// Random and mutated documents through the reader, under the sanitizers of
// the test build: a deterministic, short cousin of the fuzz target.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/mutate.hpp"

#include "tests/json/invariants.hpp"

namespace qm::json {
namespace {

TEST(RandomInput, InvariantsHold) {
  const std::string seeds[] = {
      R"({"hosts":{"h":{"type":"OAuth","name":"n","token":"t","expires_at":[2024,1,0,0,0,0,1,-30,0]}},"default_ssh":["b"]})",
      R"([1,-2,2.5e-3,1E+300,18446744073709551616,-9223372036854775809,-0,0.1,5e-324])",
      "\"\\u0041\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\ \xc3\xa9\xe2\x82\xac\"",
      R"([[[{"a":[{}]}]],null,true,false,{"":""}])",
  };
  const char alphabet[] = "{}[],:\"\\u0123456789.eE+-tfnrl aD8\n\t\xc3\xa9\xff";
  std::mt19937_64 rng(20240601);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[pick(std::size(seeds))];
    qm::testing::mutate(text, rng, {alphabet, sizeof alphabet - 1}, 4);
    std::string broken = testing::broken_invariant(text);
    ASSERT_TRUE(broken.empty()) << broken << "\ninput: " << text;
  }
}

}  // namespace
}  // namespace qm::json
