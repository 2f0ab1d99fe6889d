// The server side of MCP: the operations a server answers itself
// (ServerHandler) and the framework's dispatch of every request method,
// with its default answers for everything the server does not offer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.hpp"
#include "lib/mcp/error.hpp"
#include "lib/mcp/message.hpp"

namespace qm::mcp {

// The newest protocol version this framework speaks, and all it knows.
inline constexpr std::string_view LATEST_PROTOCOL_VERSION = "2025-11-25";
inline constexpr std::string_view KNOWN_PROTOCOL_VERSIONS[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// The version a session answers for the one its client asked for: the
// client's text when it sorts strictly before the newest known version,
// else the newest.
std::string negotiate_protocol_version(std::string_view requested);

struct Implementation {
  std::string name;
  std::string version;
};

// The answer to `initialize`, written as protocolVersion, capabilities,
// serverInfo, instructions (in that order; instructions only when set).
struct InitializeResult {
  std::string protocol_version{LATEST_PROTOCOL_VERSION};
  json::Object capabilities;
  Implementation server_info;
  std::optional<std::string> instructions;
};

// A tool definition, written as name, description, inputSchema. The schema
// is shared and never changed.
struct Tool {
  std::string name;
  std::string description;
  std::shared_ptr<const json::Object> input_schema;
};

// The parameters of `tools/call`. A null "arguments" counts as absent.
struct CallToolParams {
  std::string name;
  std::optional<json::Object> arguments;
  bool has_task = false;
};

// A successful tool call: one text item.
struct CallToolResult {
  std::string text;
  bool is_error = false;
  // Whether `text` is already written as a JSON string literal (quotes and
  // escapes), as a handler may write it in the same pass as the text.
  bool text_quoted = false;
};

// What a handler operation knows of the request it serves. Cancellation
// reaches the operation through asio's cancellation of the awaiting task.
struct RequestContext {
  RequestId id;
  std::string method;
  // The initialize parameters the session recorded, if any.
  std::shared_ptr<const json::Value> client_info;
};

template <class T>
using Answer = std::expected<T, ErrorData>;

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  // The handshake answer; never fails.
  virtual InitializeResult initialize(const json::Value& params, const RequestContext& ctx) = 0;

  // Every tool, in the order the listing shows them. Default: none.
  virtual std::vector<Tool> list_tools(const RequestContext& ctx);

  // The compact JSON text of the `tools/list` result. Default: the tools of
  // list_tools written in its order; a server whose tools never change may
  // answer a text it wrote once.
  virtual std::string tool_list_result(const RequestContext& ctx);

  // One tool by name, compared byte for byte. Default: none.
  virtual std::optional<Tool> get_tool(std::string_view name) const;

  // Runs a tool. Default: -32602 "tool not found".
  virtual boost::asio::awaitable<Answer<CallToolResult>> call_tool(CallToolParams params, RequestContext ctx);
};

// Whether a request's params fit its method's parameter record. Methods the
// framework has no record for take an optional object.
bool params_fit(std::string_view method, const std::optional<json::Value>& params);

// Answers one request for `handler`: the result's compact JSON text, or the
// JSON-RPC error. Params that do not fit their method, and methods without
// an answer of their own, get -32601 with the method name.
boost::asio::awaitable<Answer<std::string>> handle_request(ServerHandler& handler, Request request, RequestContext ctx);

// The compact JSON texts of the framework's result records.
std::string write_initialize_result(const InitializeResult& result);
std::string write_tool(const Tool& tool);
std::string write_tool_list(const std::vector<Tool>& tools);
std::string write_call_tool_result(const CallToolResult& result);

}  // namespace qm::mcp
