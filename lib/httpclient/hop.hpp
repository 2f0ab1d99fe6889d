// What a transfer backend provides (curl_transfer.cpp on Linux,
// winhttp_transfer.cpp on Windows; CMake builds one): the library's set-up
// and one exchange at a time, no redirects. The redirect rules live once, in
// transfer.cpp, above the backend.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/httpclient/http.hpp"
#include "lib/report/report.hpp"

namespace qm::httpclient {

struct HopAnswer {
  int status = 0;
  Headers headers;
  std::string body;
  // For a redirect status: its Location resolved against the request URL.
  std::optional<std::string> location;
};

// Makes the HTTP library ready once per process; fails with "builder error".
Result<void> global_init();

// The exchanges of one transfer, sent one after another; a connection made
// for one may serve the next. Cancelling the awaiting coroutine ends the
// exchange under way at once, with the failure of the step it was in.
class Hops {
 public:
  virtual ~Hops() = default;
  // `redirected` says that the request follows a redirect: a URL that cannot
  // be used is then "error following redirect", not "builder error".
  virtual boost::asio::awaitable<Result<HopAnswer>> send(const Request& request, bool redirected) = 0;
};

// The hops of a transfer awaited on `executor`. Fails with "builder error"
// for `url` when the backend cannot start.
Result<std::unique_ptr<Hops>> open_hops(const boost::asio::any_io_executor& executor, const std::string& url);

bool is_redirect(long status);

// A header line or field without the spaces and tabs around it and without
// its line break.
std::string_view trim_field(std::string_view s);

// Adds the field of a header line "Name: value", without the spaces around
// either part; a line without a colon adds nothing.
void append_field(Headers& headers, std::string_view line);

}  // namespace qm::httpclient
