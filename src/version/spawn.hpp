// Running a program to its end with its output captured: standard input is
// the null device, environment and working folder are inherited.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/report/report.hpp"

namespace qm::version {

struct Captured {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit code, or the signal number
  bool core_dumped = false;
  std::string out = {};
  std::string err = {};

  bool success() const { return exited && code == 0; }
  // "exit code: 3" (hexadecimal with "0x" when bit 31 is set), or
  // "signal: 9 (SIGKILL)".
  std::string status_text() const;
};

// Fails with the system error when the program cannot be started.
Result<Captured> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace qm::version
