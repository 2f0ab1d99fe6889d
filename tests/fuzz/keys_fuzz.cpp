// libFuzzer target for the keys.json reader: no input may crash it, and the
// invariants of tests/keys/invariants.hpp hold for all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/keys/invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string broken = qm::tw::testing::broken_store_invariant(text);
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
