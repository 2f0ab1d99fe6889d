// Requests and answers of the HTTP client: plain values, no transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The standard reason phrase of a status code; empty when it has none.
std::string_view reason_phrase(int status);

}  // namespace qm::httpclient
