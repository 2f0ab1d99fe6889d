// The body every fuzz target shares: run one input through a check that
// names what broke, and abort with that text so the fuzzer keeps the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qm::fuzz {

inline int check_input(std::string (*broken)(std::string_view), const std::uint8_t* data, std::size_t size) {
  std::string what = broken(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!what.empty()) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace qm::fuzz
