/*
 * Implements the request helpers: getting a target's path, reading a body that may be absent, and
 * building a plain-text response.
 */
#include "lib/httpserver/message.hpp"

namespace qm::http {

std::string_view Request::path() const {
  std::string_view t = target;
  if (!t.starts_with('/')) {
    // Absolute form: skip the scheme and the authority.
    auto scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos) return {};
    t.remove_prefix(scheme_end + 3);
    auto slash = t.find_first_of("/?#");
    if (slash == std::string_view::npos || t[slash] != '/') return "/";
    t.remove_prefix(slash);
  }
  return t.substr(0, t.find_first_of("?#"));
}

boost::asio::awaitable<Result<std::string>> Request::read_body() {
  // With no reader the body counts as empty, not failed.
  if (!body) co_return std::string();
  co_return co_await body->read_all();
}

Response Response::text(int status, std::string body, bool with_content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  if (with_content_type) r.headers.add("content-type", "text/plain; charset=utf-8");
  return r;
}

}  // namespace qm::http
