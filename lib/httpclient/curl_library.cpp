/*
 * Opens libcurl.so.4 at run time and fills one process-wide table with its functions, which the
 * rest of the client then reaches through curl(). load_curl runs the load at most once and gives
 * every caller the same table pointer or the same failure. curl() returns the table without any
 * check, so it may only be used after a successful load_curl.
 */
#include "lib/httpclient/curl_library.hpp"

#include <mutex>
#include <string>

#include "lib/dynlib/dynlib.hpp"
#include "lib/httpclient/http.hpp"

namespace qm::httpclient {

namespace {

CurlLibrary g_library{};

Result<const CurlLibrary*> load_once() {
  auto handle = dynlib::open("libcurl.so.4");
  // A library that cannot be opened fails as a builder error, with the loader's message as the
  // cause.
  if (!handle) return fail(Report(std::string(kind_text(ErrorKind::Builder)), {handle.error()}));
  CurlLibrary& l = g_library;
  dynlib::Binder bind(*handle);
  bind("curl_global_init", l.global_init);
  bind("curl_easy_strerror", l.easy_strerror);
  bind("curl_easy_init", l.easy_init);
  bind("curl_easy_reset", l.easy_reset);
  bind("curl_easy_cleanup", l.easy_cleanup);
  bind("curl_easy_setopt", l.easy_setopt);
  bind("curl_easy_getinfo", l.easy_getinfo);
  bind("curl_multi_init", l.multi_init);
  bind("curl_multi_cleanup", l.multi_cleanup);
  bind("curl_multi_add_handle", l.multi_add_handle);
  bind("curl_multi_remove_handle", l.multi_remove_handle);
  bind("curl_multi_setopt", l.multi_setopt);
  bind("curl_multi_socket_action", l.multi_socket_action);
  bind("curl_multi_info_read", l.multi_info_read);
  bind("curl_slist_append", l.slist_append);
  bind("curl_slist_free_all", l.slist_free_all);
  if (!bind.missing().empty()) {
    return fail(Report(std::string(kind_text(ErrorKind::Builder)), {"libcurl.so.4 lacks " + bind.missing()}));
  }
  return &g_library;
}

}  // namespace

Result<const CurlLibrary*> load_curl() {
  // A function-local static is initialised once even when threads call at the same time, and a
  // failed load is kept rather than retried.
  static const Result<const CurlLibrary*> loaded = load_once();
  return loaded;
}

const CurlLibrary& curl() { return g_library; }

}  // namespace qm::httpclient
