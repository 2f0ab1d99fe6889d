// libFuzzer target for the keys.json reader: no input may crash it, and the
// invariants of tests/keys/invariants.hpp hold for all.
#include "tests/keys/invariants.hpp"
#include "tests/fuzz/invariant_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::fuzz::check_input(qm::tw::testing::broken_store_invariant, data, size);
}
