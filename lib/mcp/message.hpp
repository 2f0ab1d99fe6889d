// The JSON-RPC 2.0 messages that MCP exchanges: requests, notifications,
// responses and error answers. Ids are kept exactly as the peer sent them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/json/value.hpp"
#include "lib/mcp/error.hpp"

namespace qm::mcp {

// A request id: an integer or a string, written back byte for byte as read.
// An error answer to a message whose id could not be read carries null.
using RequestId = json::Value;

struct Request {
  RequestId id;
  std::string method;
  std::optional<json::Value> params;
};

struct Notification {
  std::string method;
  std::optional<json::Value> params;
};

// A successful answer. The result is held as its compact JSON text, so that
// records whose members have a fixed order are written exactly once.
struct Response {
  RequestId id;
  std::string result;
};

struct ErrorResponse {
  RequestId id;
  ErrorData error;
};

using Message = std::variant<Request, Notification, Response, ErrorResponse>;

// Reads one message from a JSON value. The failure is a description of what
// does not fit (logged after "Parse error on incoming message: ").
std::expected<Message, std::string> message_from_value(json::Value value);

// Parses one message from its JSON text (one stdio line, one HTTP body).
std::expected<Message, std::string> parse_message(std::string_view text);

// The compact JSON text of a message, without a line break.
std::string write_message(const Message& message);

// The compact JSON text of an id (also usable as a map key: 1 and "1" differ).
std::string write_id(const RequestId& id);

// A short rendering of a message for error reports.
std::string describe(const Message& message);

// Shorthands for the session's answers.
inline Message make_response(RequestId id, std::string result) { return Response{std::move(id), std::move(result)}; }
inline Message make_error(RequestId id, ErrorData error) { return ErrorResponse{std::move(id), std::move(error)}; }

}  // namespace qm::mcp
