// libFuzzer target for Markdown templates and their YAML front matter: no
// input may crash the reader, and the invariants of
// tests/template/template_invariants.hpp hold for all.
#include "tests/template/template_invariants.hpp"
#include "tests/fuzz/invariant_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm::fuzz::check_input(qm::core::testing::broken_template_invariant, data, size);
}
