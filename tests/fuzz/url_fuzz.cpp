// libFuzzer target for the URL parser: no input may crash it, and the
// invariants of tests/url/invariants.hpp hold for all.
#include "tests/url/invariants.hpp"
#include "tests/fuzz/invariant_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::fuzz::check_input(qm::url::testing::broken_url_invariant, data, size);
}
