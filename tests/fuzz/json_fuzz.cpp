// libFuzzer target for the JSON reader: no input may crash it, and the
// invariants of tests/json/invariants.hpp hold for all.
#include "tests/json/invariants.hpp"
#include "tests/fuzz/invariant_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::fuzz::check_input(qm::json::testing::broken_invariant, data, size);
}
