/*
 * Converts between JSON values and the four JSON-RPC message kinds. Reading moves members out of
 * the parsed object and picks the kind by which of method, result or error is present, tested in
 * that order, then applies each kind's id rule. Writing builds compact text by hand with members
 * in a fixed order. It uses json::write for ids, strings, params and error data, and inserts a
 * Response's stored result text as it is. describe prefixes that text with the kind's name.
 */
#include "lib/mcp/message.hpp"

#include <limits>

#include "lib/json/parse.hpp"
#include "lib/json/writer.hpp"

namespace qm::mcp {

namespace {

using json::Object;
using json::Value;

// Merges the lambdas below into one visitor for std::visit over Message.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Strings and integers only. A null id is allowed for error answers alone, and that case is
// checked where they are read.
bool is_valid_id(const Value& id) { return id.is_string() || id.is_integer(); }

// Moves the member out and erases it, so the value is not copied and later lookups no longer see
// it. Gives nullopt when the member is absent.
std::optional<Value> take_member(Object& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  Value v = std::move(it->second);
  object.erase(it);
  return v;
}

// The code must fit in 32 bits (2147483648 is refused), the message must be a string, and data may
// be any value or absent. Other members are ignored.
std::expected<ErrorData, std::string> read_error_object(Value value) {
  if (!value.is_object()) return std::unexpected("\"error\" is not an object");
  Object& object = value.as_object();
  const Value* code = object.find("code") == object.end() ? nullptr : &object.at("code");
  std::int64_t c = 0;
  if (code == nullptr || !code->get_i64(c) || c < std::numeric_limits<std::int32_t>::min() ||
      c > std::numeric_limits<std::int32_t>::max())
    return std::unexpected("\"error\" has no 32-bit integer \"code\"");
  std::optional<Value> message = take_member(object, "message");
  if (!message || !message->is_string()) return std::unexpected("\"error\" has no string \"message\"");
  ErrorData error{static_cast<std::int32_t>(c), std::move(message->as_string()), take_member(object, "data")};
  return error;
}

void append_params(std::string& out, const std::optional<Value>& params) {
  if (!params) return;
  out += ",\"params\":";
  out += json::write(*params);
}

}  // namespace

std::expected<Message, std::string> message_from_value(Value value) {
  if (!value.is_object()) return std::unexpected("a JSON-RPC message must be a JSON object");
  Object& object = value.as_object();
  const Value* version = object.find("jsonrpc") == object.end() ? nullptr : &object.at("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0")
    return std::unexpected("\"jsonrpc\" must be \"2.0\"");

  // The id is taken first because every kind but notifications needs it. Since method is tested
  // first, a message with both method and result is read as a request or notification.
  std::optional<Value> id = take_member(object, "id");
  if (std::optional<Value> method = take_member(object, "method")) {
    if (!method->is_string()) return std::unexpected("\"method\" is not a string");
    std::optional<Value> params = take_member(object, "params");
    // A missing id makes a notification. A present id must be a string or integer, so an id of
    // null is refused rather than read as a notification.
    if (!id) return Notification{std::move(method->as_string()), std::move(params)};
    if (!is_valid_id(*id)) return std::unexpected("request id must be a string or an integer");
    return Request{std::move(*id), std::move(method->as_string()), std::move(params)};
  }
  if (std::optional<Value> result = take_member(object, "result")) {
    if (!id || !is_valid_id(*id)) return std::unexpected("response id must be a string or an integer");
    // The result is kept as its written text, whatever its JSON type.
    return Response{std::move(*id), json::write(*result)};
  }
  if (std::optional<Value> error = take_member(object, "error")) {
    // An error answer must carry an id, though unlike other kinds it may be null.
    if (!id || !(id->is_null() || is_valid_id(*id)))
      return std::unexpected("error id must be null, a string or an integer");
    auto data = read_error_object(std::move(*error));
    if (!data) return std::unexpected(std::move(data.error()));
    return ErrorResponse{std::move(*id), std::move(*data)};
  }
  return std::unexpected("not a request, notification, response or error");
}

// JSON syntax errors and shape errors both come back as a plain description string.
std::expected<Message, std::string> parse_message(std::string_view text) {
  Result<Value> value = json::parse(text);
  if (!value) return std::unexpected(value.error().message());
  return message_from_value(std::move(*value));
}

std::string write_id(const RequestId& id) { return json::write(id); }

std::string write_message(const Message& message) {
  // Members are written as jsonrpc, then id, then method, result or error, then params.
  std::string out = R"({"jsonrpc":"2.0")";
  std::visit(Overloaded{
                 [&](const Request& m) {
                   out += ",\"id\":" + write_id(m.id);
                   out += ",\"method\":" + json::write(Value(m.method));
                   append_params(out, m.params);
                 },
                 [&](const Notification& m) {
                   out += ",\"method\":" + json::write(Value(m.method));
                   append_params(out, m.params);
                 },
                 [&](const Response& m) {
                   out += ",\"id\":" + write_id(m.id);
                   // The stored text is inserted verbatim, so it must already be valid JSON.
                   out += ",\"result\":" + m.result;
                 },
                 [&](const ErrorResponse& m) {
                   out += ",\"id\":" + write_id(m.id);
                   out += ",\"error\":{\"code\":" + std::to_string(m.error.code);
                   out += ",\"message\":" + json::write(Value(m.error.message));
                   if (m.error.data) out += ",\"data\":" + json::write(*m.error.data);
                   out += '}';
                 },
             },
             message);
  out += '}';
  return out;
}

std::string describe(const Message& message) {
  // Follows the order of Message's alternatives, indexed by message.index().
  static constexpr const char* kinds[] = {"request", "notification", "response", "error"};
  return std::string(kinds[message.index()]) + " " + write_message(message);
}

}  // namespace qm::mcp
