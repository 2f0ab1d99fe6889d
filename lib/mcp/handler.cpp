#include "lib/mcp/handler.hpp"

#include <fmt/format.h>

#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"

namespace qm::mcp {

namespace {

using json::Object;
using json::Value;

constexpr std::string_view LOG_TARGET = "mcp";

std::string quoted(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// An optional member: absent and null both count as not given.
const Value* optional_member(const Object& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

bool is_string_member(const Object& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->second.is_string();
}

bool is_object_member(const Object& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->second.is_object();
}

bool optional_string_fits(const Object& object, std::string_view key) {
  const Value* v = optional_member(object, key);
  return v == nullptr || v->is_string();
}

bool optional_object_fits(const Object& object, std::string_view key) {
  const Value* v = optional_member(object, key);
  return v == nullptr || v->is_object();
}

// The params object of a request, when it has one; null counts as none.
const Object* params_object(const std::optional<Value>& params) {
  if (!params || !params->is_object()) return nullptr;
  return &params->as_object();
}

bool params_absent(const std::optional<Value>& params) { return !params || params->is_null(); }

bool optional_params_fit(const std::optional<Value>& params) {
  return params_absent(params) || params->is_object();
}

bool paginated_fits(const std::optional<Value>& params) {
  if (params_absent(params)) return true;
  const Object* p = params_object(params);
  return p != nullptr && optional_string_fits(*p, "cursor");
}

bool initialize_fits(const Object& p) {
  if (!is_string_member(p, "protocolVersion") || !is_object_member(p, "capabilities") ||
      !is_object_member(p, "clientInfo"))
    return false;
  const Object& info = p.at("clientInfo").as_object();
  return is_string_member(info, "name") && is_string_member(info, "version");
}

bool call_tool_fits(const Object& p) {
  return is_string_member(p, "name") && optional_object_fits(p, "arguments") && optional_object_fits(p, "task");
}

bool complete_fits(const Object& p) {
  if (!is_object_member(p, "ref") || !is_object_member(p, "argument")) return false;
  const Object& argument = p.at("argument").as_object();
  return is_string_member(argument, "name") && is_string_member(argument, "value");
}

bool required_params_fit(const std::optional<Value>& params, bool (*fits)(const Object&)) {
  const Object* p = params_object(params);
  return p != nullptr && fits(*p);
}

CallToolParams read_call_tool_params(const Object& p) {
  CallToolParams out;
  out.name = p.at("name").as_string();
  if (const Value* args = optional_member(p, "arguments")) out.arguments = args->as_object();
  out.has_task = optional_member(p, "task") != nullptr;
  return out;
}

boost::asio::awaitable<Answer<std::string>> call_tool(ServerHandler& handler, CallToolParams params,
                                                      RequestContext ctx) {
  // Tasks are not supported: a known tool refuses them, an unknown one is
  // reported as not implemented rather than not found.
  const std::optional<Tool> tool = handler.get_tool(params.name);
  if (params.has_task) {
    if (tool) co_return std::unexpected(ErrorData::invalid_params("Tool does not support task-based invocation"));
    QM_LOG(info, LOG_TARGET, fmt::format("Enqueueing task for tool call: {}", params.name));
    co_return std::unexpected(ErrorData::internal("Task processing not implemented"));
  }
  Answer<CallToolResult> result = co_await handler.call_tool(std::move(params), std::move(ctx));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return write_call_tool_result(*result);
}

}  // namespace

std::string negotiate_protocol_version(std::string_view requested) {
  if (requested < LATEST_PROTOCOL_VERSION) return std::string(requested);
  return std::string(LATEST_PROTOCOL_VERSION);
}

bool params_fit(std::string_view method, const std::optional<json::Value>& params) {
  if (method == "initialize") return required_params_fit(params, initialize_fits);
  if (method == "tools/call") return required_params_fit(params, call_tool_fits);
  if (method == "completion/complete") return required_params_fit(params, complete_fits);
  if (method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
      method == "resources/templates/list")
    return paginated_fits(params);
  return optional_params_fit(params);
}

std::vector<Tool> ServerHandler::list_tools(const RequestContext&) { return {}; }

std::string ServerHandler::tool_list_result(const RequestContext& ctx) { return write_tool_list(list_tools(ctx)); }

std::optional<Tool> ServerHandler::get_tool(std::string_view) const { return std::nullopt; }

boost::asio::awaitable<Answer<CallToolResult>> ServerHandler::call_tool(CallToolParams, RequestContext) {
  co_return std::unexpected(ErrorData::invalid_params("tool not found"));
}

boost::asio::awaitable<Answer<std::string>> handle_request(ServerHandler& handler, Request request,
                                                           RequestContext ctx) {
  const std::string& method = request.method;
  if (!params_fit(method, request.params)) co_return std::unexpected(ErrorData::method_not_found(method));

  if (method == "ping") co_return std::string("{}");
  if (method == "initialize") co_return write_initialize_result(handler.initialize(*request.params, ctx));
  if (method == "tools/list") co_return handler.tool_list_result(ctx);
  if (method == "tools/call") {
    CallToolParams params = read_call_tool_params(request.params->as_object());
    co_return co_await call_tool(handler, std::move(params), std::move(ctx));
  }
  if (method == "prompts/list") co_return std::string(R"({"prompts":[]})");
  if (method == "resources/list") co_return std::string(R"({"resources":[]})");
  if (method == "resources/templates/list") co_return std::string(R"({"resourceTemplates":[]})");
  if (method == "completion/complete") co_return std::string(R"({"completion":{"values":[]}})");
  co_return std::unexpected(ErrorData::method_not_found(method));
}

std::string write_initialize_result(const InitializeResult& result) {
  std::string out = "{\"protocolVersion\":" + quoted(result.protocol_version);
  out += ",\"capabilities\":" + json::write(Value(result.capabilities));
  out += ",\"serverInfo\":{\"name\":" + quoted(result.server_info.name);
  out += ",\"version\":" + quoted(result.server_info.version) + "}";
  if (result.instructions) out += ",\"instructions\":" + quoted(*result.instructions);
  out += '}';
  return out;
}

std::string write_tool(const Tool& tool) {
  std::string out = "{\"name\":" + quoted(tool.name);
  out += ",\"description\":" + quoted(tool.description);
  out += ",\"inputSchema\":";
  out += tool.input_schema ? json::write(Value(*tool.input_schema)) : std::string("{}");
  out += '}';
  return out;
}

std::string write_tool_list(const std::vector<Tool>& tools) {
  std::string out = "{\"tools\":[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ',';
    out += write_tool(tools[i]);
  }
  out += "]}";
  return out;
}

std::string write_call_tool_result(const CallToolResult& result) {
  std::string out = R"({"content":[{"type":"text","text":)";
  out += result.text_quoted ? result.text : quoted(result.text);
  out += result.is_error ? "}],\"isError\":true}" : "}],\"isError\":false}";
  return out;
}

}  // namespace qm::mcp
