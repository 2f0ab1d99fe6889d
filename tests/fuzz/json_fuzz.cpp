// libFuzzer target for the JSON reader: no input may crash it or read out of
// bounds, and the invariants of tests/json/invariants.hpp hold for all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/json/invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string broken = qm::json::testing::broken_invariant(text);
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
