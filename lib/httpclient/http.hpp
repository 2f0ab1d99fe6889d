// Requests and answers of the HTTP client: plain values, no transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/report/report.hpp"

namespace qm::httpclient {

// Header fields in the order received; names keep their case and are looked
// up without regard to ASCII case.
class Headers {
 public:
  void append(std::string name, std::string value);
  // The first field named `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Drops every field named `name`.
  void remove(std::string_view name);
  void clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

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
