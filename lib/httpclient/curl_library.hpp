// libcurl, loaded on the first transfer rather than at process start: its
// dependency tree (TLS, Kerberos, LDAP, ...) costs milliseconds to map and
// relocate, and most starts of the program never make a request.
#pragma once

#include <curl/curl.h>

#include "lib/report/report.hpp"

namespace qm::httpclient {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads the library once; later calls return the same table or failure.
Result<const CurlLibrary*> load_curl();

// The loaded table; only valid once load_curl() has succeeded.
const CurlLibrary& curl();

}  // namespace qm::httpclient
