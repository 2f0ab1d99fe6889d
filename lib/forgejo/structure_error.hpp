// What the REST client reports when an answer cannot be read into the
// record the caller asked for, and the contract of records that read
// themselves from an answer.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "lib/httpclient/http.hpp"

namespace qm::forgejo {

class StructureError {
 public:
  enum class Kind { empty_response, json };

  // The answer carried no body where a value was expected.
  static StructureError empty_response() {
    return StructureError(Kind::empty_response, "nothing was returned when a value was expected", {});
  }
  // The body did not read as the record: the JSON reader's message, with a
  // copy of the body for whoever wants to look at it.
  static StructureError json(std::string message, std::string body) {
    return StructureError(Kind::json, std::move(message), std::move(body));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& body() const { return body_; }

 private:
  StructureError(Kind kind, std::string message, std::string body)
      : kind_(kind), message_(std::move(message)), body_(std::move(body)) {}

  Kind kind_;
  std::string message_;
  std::string body_;
};

// A record read from a whole answer: `T::from_response(response, has_body)`,
// consuming the response whatever the outcome.
template <class T>
concept FromResponse = requires(httpclient::Response response, bool has_body) {
  { T::from_response(std::move(response), has_body) } -> std::same_as<std::expected<T, StructureError>>;
};

}  // namespace qm::forgejo
