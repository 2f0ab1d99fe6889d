// The package registry's requests: each with a new HTTP client of default
// settings, its answers judged and read as the version commands need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/httpclient/http.hpp"
#include "lib/report/report.hpp"

namespace qm::version {

// The exchange's failures are wrapped in "{method} {url}", except a failure
// while the body was arriving, which reads "read body from {url}".
boost::asio::awaitable<Result<httpclient::Response>> fetch(std::string method, std::string url);

// The client's status failure for an answer of 400 to 599 ("HTTP status
// client error (404 Not Found) for url (...)"); none for any other status.
std::optional<std::string> status_failure(const httpclient::Response& response);

// The first header field of that name as text; none when there is none or
// it holds a byte other than tab and visible ASCII.
std::optional<std::string_view> header_text(const httpclient::Response& response, std::string_view name);

// The body decoded as text with the charset of its Content-Type (UTF-8 when
// there is none, it is unusable or it names no known encoding).
std::string body_text(const httpclient::Response& response);

}  // namespace qm::version
