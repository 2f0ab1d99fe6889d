/*
 * Implements the Host allow-list middleware. host_check normalises the allowed names once, without
 * brackets and in lower case, and wraps each request so that refusal runs before the next handler.
 * refusal takes the Host header, or the request's authority when there is none, extracts its host
 * with authority_host and compares it in lower case with the list. Missing or malformed values get
 * 400, an unlisted host 403, each with a WARN log line.
 */
#include "lib/mcp/http/host_check.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/text/ascii.hpp"

namespace qm::mcp {

namespace {

// The refusals belong to the streamable-HTTP endpoint's log lines.
constexpr std::string_view LOG_TARGET = "mcp::streamable_http";

// The characters accepted in a non-bracketed host: letters, digits and the listed punctuation, '%'
// included.
bool is_reg_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A header value shown in a log line: non-printable bytes as \xNN.
std::string shown(std::string_view value) {
  std::string out;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    // A quote and a backslash are escaped too, so a tab shows as \x09 and a quote as \x22.
    if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') out += c;
    else out += fmt::format("\\x{:02x}", b);
  }
  return out;
}

// The refusal of a request whose host is not allowed, or nothing.
// `allowed`: lower case, without brackets.
std::optional<http::Response> refusal(const http::Request& req, const std::vector<std::string>& allowed) {
  std::string value;
  // The Host header wins; the authority is used only when the header is absent.
  if (auto host = req.headers.first("host")) {
    if (!text::is_visible_ascii(*host)) {
      // The check is for tab and visible ASCII; the log line keeps its
      // fixed wording all the same.
      QM_LOG(warn, LOG_TARGET, "rejected request with non-UTF-8 Host header", log::display("host", shown(*host)));
      return http::Response::text(400, "Bad Request: Invalid Host header encoding", true);
    }
    value = *host;
  } else if (!req.authority.empty()) {
    value = req.authority;
  } else {
    QM_LOG(warn, LOG_TARGET, "rejected request with missing Host header and no :authority");
    return http::Response::text(400, "Bad Request: missing Host header", true);
  }
  auto host = authority_host(value);
  if (!host) {
    QM_LOG(warn, LOG_TARGET, "rejected request with malformed Host header", log::text("host", value));
    return http::Response::text(400, "Bad Request: Invalid Host header", true);
  }
  // The port is already gone and case is ignored: "LocalHost:8080" yields "localhost", which
  // matches the default list.
  if (std::ranges::find(allowed, text::ascii_lowercase(*host)) == allowed.end()) {
    QM_LOG(warn, LOG_TARGET, "rejected request with disallowed Host header (possible DNS rebinding attempt)",
           log::text("host", value));
    return http::Response::text(403, "Forbidden: Host header is not allowed");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> authority_host(std::string_view authority) {
  std::string_view host, rest;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    // "[]" has nothing between the brackets and is refused; for "[::1]:3000" the host is "::1" and
    // the rest ":3000".
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(1, close - 1);
    // Inside brackets only hex digits, ':' and '.' are accepted.
    if (!std::ranges::all_of(host, [](char c) { return is_hex(c) || c == ':' || c == '.'; })) return std::nullopt;
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    // "example:80" gives host "example" and rest ":80"; without a colon the rest is empty.
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty() || !std::ranges::all_of(host, is_reg_name_char)) return std::nullopt;
  }
  if (!rest.empty()) {
    // Anything after the host must be ':' followed only by digits; "host:" passes, its port being
    // empty.
    if (rest[0] != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (!std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  }
  return std::string(host);
}

http::Middleware host_check(std::vector<std::string> allowed_hosts) {
  // Shared so that every copy of the returned middleware uses the one list built here.
  auto allowed = std::make_shared<std::vector<std::string>>();
  for (std::string_view name : allowed_hosts) {
    // A bracketed entry such as "[::1]" becomes "::1", the form authority_host returns.
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    allowed->push_back(text::ascii_lowercase(name));
  }
  return [allowed](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    // A refused request never reaches the next handler.
    if (auto refused = refusal(req, *allowed)) co_return std::move(*refused);
    co_return co_await next(req);
  };
}

}  // namespace qm::mcp
