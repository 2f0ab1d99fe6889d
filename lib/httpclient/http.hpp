// Requests and answers of the HTTP client: plain values, no transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/report/report.hpp"
#include "lib/text/fields.hpp"

namespace qm::httpclient {

// Names keep their case and are looked up without regard to ASCII case.
using Headers = text::Headers;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // where the last redirect led
};

// Which step of an exchange failed: the first words of its failure's
// message.
enum class ErrorKind {
  Builder,   // the request cannot be made from what it was given
  Send,      // the request was not sent or no answer came
  Redirect,  // a redirect cannot be followed
  Body,      // the request's or the answer's body broke off
};

std::string_view kind_text(ErrorKind kind);

// "{kind} for url ({url without its user name and password})", with `cause`
// as the cause when it is not empty.
std::unexpected<Report> failure(ErrorKind kind, std::string_view url, std::string cause);

// The standard reason phrase of a status code; empty when it has none.
std::string_view reason_phrase(int status);

}  // namespace qm::httpclient
