// What a transfer backend provides: one exchange, no redirects. The redirect
// rules live once, in transfer.cpp, above every backend.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/httpclient/http.hpp"
#include "lib/httpclient/transfer.hpp"
#include "lib/report/report.hpp"

namespace qm::httpclient {

struct HopAnswer {
  int status = 0;
  Headers headers;
  std::string body;
  // For a redirect status: its Location resolved against the request URL.
  std::optional<std::string> location;
};

// The steps of every transfer around its hops, whichever backend sends them.
// Set-up: the library is ready and no header would split the request.
Result<void> prepare_request(const Request& request);

// Result: the answer of the hop that `request` made is either the response
// (returned), or a redirect, after which `request` is the next hop's (none
// returned): its URL, and its method, body and credentials as the redirect
// rules leave them. `redirects` counts the redirects followed so far.
Result<std::optional<Response>> take_answer(Request& request, HopAnswer answer, int& redirects);

#ifdef _WIN32
// The exchanges of one transfer, sent one after another; a connection made
// for one may serve the next, none outlives the transfer.
class Hops {
 public:
  virtual ~Hops() = default;
  // `redirected` says that the request follows a redirect: a URL that cannot
  // be used is then "error following redirect", not "builder error".
  virtual Result<HopAnswer> send(const Request& request, bool redirected) = 0;
};

// Fails with "builder error" for `url` when the backend cannot start.
Result<std::unique_ptr<Hops>> open_hops(const std::string& url, Cancellation& cancellation);
#endif

struct Origin {
  std::string scheme, host, port;  // host in lower case, port always given
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute URL; none when it does not parse.
std::optional<Origin> origin_of(const std::string& url);

// "{kind} for url ({url without credentials})" with `cause` when not empty.
std::unexpected<Report> failure(std::string_view kind, std::string_view url, std::string cause);

bool is_redirect(long status);

// A header line or field without the spaces and tabs around it and without
// its line break.
std::string_view trim_field(std::string_view s);

// Adds the field of a header line "Name: value", without the spaces around
// either part; a line without a colon adds nothing.
void append_field(Headers& headers, std::string_view line);

}  // namespace qm::httpclient
