// A shared library opened on first use and its functions bound by name, so
// that what a start never needs is not mapped at every start.
#pragma once

#include <expected>
#include <string>

namespace qm::dynlib {

// Opens the library `name`. The error is the loader's own reason, or
// "<name> cannot be loaded" when it gives none.
std::expected<void*, std::string> open(const char* name);

void* symbol(void* handle, const char* name);

// Binds function pointers one by one and remembers the first name missing.
class Binder {
 public:
  explicit Binder(void* handle) : handle_(handle) {}

  template <class F>
  void operator()(const char* name, F& slot) {
    slot = reinterpret_cast<F>(symbol(handle_, name));
    if (!slot && missing_.empty()) missing_ = name;
  }

  // Empty when every symbol was found.
  const std::string& missing() const { return missing_; }

 private:
  void* handle_;
  std::string missing_;
};

}  // namespace qm::dynlib
