// The few POSIX calls the unit tests use, for the Windows build. Elsewhere
// this header adds nothing.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <cstring>
#include <random>
#include <string>

#include "tests/support/windows_text.hpp"

// The Windows C runtime cannot hold an empty variable: setting "" removes it.
// The value is set as UTF-16, as the system holds it, so that text beyond
// ASCII reaches the program as the test wrote it.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _wputenv_s(qm::test::windows_text(name).c_str(), qm::test::windows_text(value).c_str());
}
inline int unsetenv(const char* name) { return _wputenv_s(qm::test::windows_text(name).c_str(), L""); }

// Permission bits do not restrict a Windows process, as they do not
// restrict root: the tests that rely on them skip as they do for root.
inline int geteuid() { return 0; }

inline int pipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY); }

inline char* mkdtemp(char* pattern) {
  std::size_t n = std::strlen(pattern);
  if (n < 6) return nullptr;
  static thread_local std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = n - 6; i < n; ++i) pattern[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    if (_mkdir(pattern) == 0) return pattern;
  }
  return nullptr;
}
#endif
