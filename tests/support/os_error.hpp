// Checks an operating-system error text. The texts differ between systems
// (and between Windows versions); on Windows the test checks the code.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qm::test {

inline constexpr int WINDOWS_ACCESS_DENIED = 5;
inline constexpr int WINDOWS_PATH_NOT_FOUND = 3;

inline void expect_os_error(const std::string& message, [[maybe_unused]] std::string_view posix,
                            [[maybe_unused]] int windows_code) {
#ifdef _WIN32
  EXPECT_TRUE(message.ends_with("(os error " + std::to_string(windows_code) + ")")) << message;
#else
  EXPECT_EQ(message, posix);
#endif
}

}  // namespace qm::test
