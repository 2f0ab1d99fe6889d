#include "lib/httpclient/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace qm::httpclient {

namespace {

CurlLibrary g_library{};

template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (!slot && missing.empty()) missing = name;
  return slot != nullptr;
}

Result<const CurlLibrary*> load_once() {
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail(Report("builder error", {why ? why : "libcurl.so.4 cannot be loaded"}));
  }
  CurlLibrary& l = g_library;
  std::string missing;
  bind(handle, "curl_global_init", l.global_init, missing);
  bind(handle, "curl_easy_strerror", l.easy_strerror, missing);
  bind(handle, "curl_easy_init", l.easy_init, missing);
  bind(handle, "curl_easy_reset", l.easy_reset, missing);
  bind(handle, "curl_easy_cleanup", l.easy_cleanup, missing);
  bind(handle, "curl_easy_setopt", l.easy_setopt, missing);
  bind(handle, "curl_easy_getinfo", l.easy_getinfo, missing);
  bind(handle, "curl_multi_init", l.multi_init, missing);
  bind(handle, "curl_multi_cleanup", l.multi_cleanup, missing);
  bind(handle, "curl_multi_add_handle", l.multi_add_handle, missing);
  bind(handle, "curl_multi_remove_handle", l.multi_remove_handle, missing);
  bind(handle, "curl_multi_perform", l.multi_perform, missing);
  bind(handle, "curl_multi_poll", l.multi_poll, missing);
  bind(handle, "curl_multi_wakeup", l.multi_wakeup, missing);
  bind(handle, "curl_multi_info_read", l.multi_info_read, missing);
  bind(handle, "curl_slist_append", l.slist_append, missing);
  bind(handle, "curl_slist_free_all", l.slist_free_all, missing);
  bind(handle, "curl_url", l.url, missing);
  bind(handle, "curl_url_cleanup", l.url_cleanup, missing);
  bind(handle, "curl_url_set", l.url_set, missing);
  bind(handle, "curl_url_get", l.url_get, missing);
  bind(handle, "curl_free", l.free, missing);
  if (!missing.empty()) {
    return fail(Report("builder error", {"libcurl.so.4 lacks " + missing}));
  }
  return &g_library;
}

}  // namespace

Result<const CurlLibrary*> load_curl() {
  static const Result<const CurlLibrary*> loaded = load_once();
  return loaded;
}

const CurlLibrary& curl() { return g_library; }

}  // namespace qm::httpclient
