/*
 * Answers MCP JSON-RPC requests from a fixed table that pairs each method name with a check of its
 * params' shape and a coroutine producing the result as compact JSON text. `handle_request` looks
 * the method up, runs the check and then awaits the answer, so answers can read params through
 * `at` and `as_object` without testing them again. Tool methods defer to a ServerHandler, whose
 * default members report no tools, while prompts, resources and completions get fixed empty
 * results. Result objects are assembled by string concatenation, with strings escaped through the
 * JSON writer, so member order is fixed.
 */
#include "lib/mcp/handler.hpp"

#include <fmt/format.h>

#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"

namespace qm::mcp {

namespace {

using json::Object;
using json::Value;

constexpr std::string_view LOG_TARGET = "mcp";

// Returns `text` as a JSON string literal, quotes included.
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

// True when the member is absent, null or a string; a member present with any other type fails.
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

// Params may be absent, null or an object; an array or a scalar fails.
bool optional_params_fit(const std::optional<Value>& params) { return params_absent(params) || params->is_object(); }

// A paginated request may omit params; if they are present they must be an object whose cursor,
// when given and not null, is a string.
bool paginated_fits(const std::optional<Value>& params) {
  if (params_absent(params)) return true;
  const Object* p = params_object(params);
  return p != nullptr && optional_string_fits(*p, "cursor");
}

bool initialize_fits(const Object& p) {
  if (!is_string_member(p, "protocolVersion") || !is_object_member(p, "capabilities") ||
      !is_object_member(p, "clientInfo"))
    return false;
  // `at` cannot throw: `is_object_member` has just confirmed that clientInfo exists and is an
  // object.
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

// Turns an object check into a params check, so absent, null or non-object params fail for these
// methods.
template <bool (*Fits)(const Object&)>
bool required_params_fit(const std::optional<Value>& params) {
  const Object* p = params_object(params);
  return p != nullptr && Fits(*p);
}

CallToolParams read_call_tool_params(const Object& p) {
  CallToolParams out;
  // `at` cannot throw here, because `call_tool_fits` ran first in `handle_request`.
  out.name = p.at("name").as_string();
  if (const Value* args = optional_member(p, "arguments")) out.arguments = args->as_object();
  // Only presence matters, and a null task counts as no task.
  out.has_task = optional_member(p, "task") != nullptr;
  return out;
}

using Reply = boost::asio::awaitable<Answer<std::string>>;

Reply answer_initialize(ServerHandler& handler, Request request, RequestContext ctx) {
  // Dereferencing is safe because the table's check guarantees object params.
  co_return write_initialize_result(handler.initialize(*request.params, ctx));
}

Reply answer_list_tools(ServerHandler& handler, Request, RequestContext ctx) {
  co_return handler.tool_list_result(ctx);
}

Reply answer_call_tool(ServerHandler& handler, Request request, RequestContext ctx) {
  CallToolParams params = read_call_tool_params(request.params->as_object());
  // Tasks are not supported: a known tool refuses them, an unknown one is
  // reported as not implemented rather than not found.
  const std::optional<Tool> tool = handler.get_tool(params.name);
  if (params.has_task) {
    if (tool) co_return std::unexpected(ErrorData::invalid_params("Tool does not support task-based invocation"));
    // Nothing is enqueued: the call is refused. The line keeps its fixed
    // wording all the same.
    QM_LOG(info, LOG_TARGET, fmt::format("Enqueueing task for tool call: {}", params.name));
    co_return std::unexpected(ErrorData::internal("Task processing not implemented"));
  }
  Answer<CallToolResult> result = co_await handler.call_tool(std::move(params), std::move(ctx));
  // A handler error passes through unchanged as the JSON-RPC error.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return write_call_tool_result(*result);
}

// The answer of a method whose result never varies.
template <const std::string_view& Text>
Reply answer_fixed(ServerHandler&, Request, RequestContext) {
  co_return std::string(Text);
}

constexpr std::string_view EMPTY_RESULT = "{}";
constexpr std::string_view NO_PROMPTS = R"({"prompts":[]})";
constexpr std::string_view NO_RESOURCES = R"({"resources":[]})";
constexpr std::string_view NO_RESOURCE_TEMPLATES = R"({"resourceTemplates":[]})";
constexpr std::string_view NO_COMPLETIONS = R"({"completion":{"values":[]}})";

// Every method the framework answers: its parameter check and its answer.
struct Method {
  std::string_view name;
  bool (*fits)(const std::optional<Value>& params);
  Reply (*answer)(ServerHandler& handler, Request request, RequestContext ctx);
};

// A method missing here is never answered; names are matched exactly and case-sensitively.
constexpr Method METHODS[] = {
    {"ping", optional_params_fit, answer_fixed<EMPTY_RESULT>},
    {"initialize", required_params_fit<initialize_fits>, answer_initialize},
    {"tools/list", paginated_fits, answer_list_tools},
    {"tools/call", required_params_fit<call_tool_fits>, answer_call_tool},
    {"prompts/list", paginated_fits, answer_fixed<NO_PROMPTS>},
    {"resources/list", paginated_fits, answer_fixed<NO_RESOURCES>},
    {"resources/templates/list", paginated_fits, answer_fixed<NO_RESOURCE_TEMPLATES>},
    {"completion/complete", required_params_fit<complete_fits>, answer_fixed<NO_COMPLETIONS>},
};

const Method* find_method(std::string_view name) {
  // Linear scan over the table, where the first exact match wins.
  for (const Method& m : METHODS)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

std::string negotiate_protocol_version(std::string_view requested) {
  // Versions compare as plain strings: a request that orders before LATEST_PROTOCOL_VERSION is
  // echoed back, and an equal or later one gets the latest.
  if (requested < LATEST_PROTOCOL_VERSION) return std::string(requested);
  return std::string(LATEST_PROTOCOL_VERSION);
}

bool params_fit(std::string_view method, const std::optional<json::Value>& params) {
  const Method* m = find_method(method);
  // For methods outside the table the lenient check applies: absent, null or object params.
  return m != nullptr ? m->fits(params) : optional_params_fit(params);
}

// The default hooks list no tools, find no tool and refuse every call as not found.
std::vector<Tool> ServerHandler::list_tools(const RequestContext&) { return {}; }

std::string ServerHandler::tool_list_result(const RequestContext& ctx) { return write_tool_list(list_tools(ctx)); }

std::optional<Tool> ServerHandler::get_tool(std::string_view) const { return std::nullopt; }

boost::asio::awaitable<Answer<CallToolResult>> ServerHandler::call_tool(CallToolParams, RequestContext) {
  co_return std::unexpected(ErrorData::invalid_params("tool not found"));
}

boost::asio::awaitable<Answer<std::string>> handle_request(ServerHandler& handler, Request request,
                                                           RequestContext ctx) {
  const Method* m = find_method(request.method);
  // Both an unknown method and params of the wrong shape give the method-not-found code, with the
  // method name as the message.
  if (m == nullptr || !m->fits(request.params)) co_return std::unexpected(ErrorData::method_not_found(request.method));
  co_return co_await m->answer(handler, std::move(request), std::move(ctx));
}

std::string write_initialize_result(const InitializeResult& result) {
  std::string out = "{\"protocolVersion\":" + quoted(result.protocol_version);
  // Capabilities go through the general writer, while the other members are written by hand in a
  // fixed order.
  out += ",\"capabilities\":" + json::write(Value(result.capabilities));
  out += ",\"serverInfo\":{\"name\":" + quoted(result.server_info.name);
  out += ",\"version\":" + quoted(result.server_info.version) + "}";
  // instructions is left out when unset rather than written as null.
  if (result.instructions) out += ",\"instructions\":" + quoted(*result.instructions);
  out += '}';
  return out;
}

std::string write_tool(const Tool& tool) {
  std::string out = "{\"name\":" + quoted(tool.name);
  out += ",\"description\":" + quoted(tool.description);
  out += ",\"inputSchema\":";
  // A tool without a schema advertises an empty object as its schema.
  out += tool.input_schema ? json::write(Value(*tool.input_schema)) : std::string("{}");
  out += '}';
  return out;
}

std::string write_tool_list(const std::vector<Tool>& tools) {
  std::string out = "{\"tools\":[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // A comma goes before every element after the first, so an empty list gives {"tools":[]}.
    if (i > 0) out += ',';
    out += write_tool(tools[i]);
  }
  out += "]}";
  return out;
}

std::string write_call_tool_result(const CallToolResult& result) {
  std::string out = R"({"content":[{"type":"text","text":)";
  // `text_quoted` marks text that already holds a JSON string literal, which is inserted as is;
  // otherwise the text is escaped here.
  out += result.text_quoted ? result.text : quoted(result.text);
  out += result.is_error ? "}],\"isError\":true}" : "}],\"isError\":false}";
  return out;
}

}  // namespace qm::mcp
