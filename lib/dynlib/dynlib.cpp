/*
 * Unix implementation over dlopen and dlsym.
 */
#include "lib/dynlib/dynlib.hpp"

#include <dlfcn.h>

namespace qm::dynlib {

std::expected<void*, std::string> open(const char* name) {
  // RTLD_NOW resolves every symbol at open, so unresolved dependencies fail here, not at first
  // call.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle) return handle;
  const char* why = dlerror();
  return std::unexpected(why ? std::string(why) : std::string(name) + " cannot be loaded");
}

void* symbol(void* handle, const char* name) { return dlsym(handle, name); }

}  // namespace qm::dynlib
