#include "src/server.hpp"

#include <algorithm>

#include "build_info.hpp"
#include "src/params.hpp"
#include "src/tools.hpp"

namespace qm {

namespace {

// Decodes the arguments into the tool's record, then runs the body.
template <class Params, auto Body>
boost::asio::awaitable<mcp::Answer<std::string>> decode_then_run(const ForgejoServer& server,
                                                                 json::Object arguments) {
  std::expected<Params, std::string> params = Params::decode(arguments);
  if (!params)
    co_return std::unexpected(mcp::ErrorData::invalid_params("failed to deserialize parameters: " + params.error()));
  co_return co_await Body(server, std::move(*params));
}

boost::asio::awaitable<mcp::Answer<std::string>> run_whoami(const ForgejoServer& server, json::Object) {
  co_return co_await whoami(server);
}

std::shared_ptr<const json::Object> whoami_schema() {
  return std::make_shared<const json::Object>(
      json::Object{{"type", json::Value("object")}, {"properties", json::Value(json::Object{})}});
}

void add(ToolTable& table, std::string name, std::string description, std::shared_ptr<const json::Object> schema,
         ToolHandler handler) {
  ToolEntry entry{mcp::Tool{name, std::move(description), std::move(schema)}, handler};
  table.emplace(std::move(name), std::move(entry));
}

}  // namespace

ForgejoServer::ForgejoServer(url::Url base_url) : base_url_(std::move(base_url)), tools_(tool_router()) {}

ToolTable ForgejoServer::tool_router() {
  ToolTable table;
  add(table, "whoami", "Return the authenticated user for the configured Forgejo host.", whoami_schema(),
      run_whoami);
  add(table, "get_repo", "Fetch a repository's metadata by owner and name.", RepoParams::input_schema(),
      decode_then_run<RepoParams, get_repo>);
  add(table, "list_issues", "List issues in a repository. `state` is open|closed|all (default open).",
      ListIssuesParams::input_schema(), decode_then_run<ListIssuesParams, list_issues>);
  add(table, "get_issue", "Fetch a single issue by its number within a repository.", IssueParams::input_schema(),
      decode_then_run<IssueParams, get_issue>);
  return table;
}

mcp::InitializeResult ForgejoServer::initialize(const json::Value&, const mcp::RequestContext&) {
  mcp::InitializeResult result;
  result.capabilities = json::Object{{"tools", json::Value(json::Object{})}};
  result.server_info = {"quillmere", std::string(build::PACKAGE_VERSION)};
  result.instructions = std::string(SERVER_INSTRUCTIONS);
  return result;
}

std::vector<mcp::Tool> ForgejoServer::list_tools(const mcp::RequestContext&) {
  const ToolTable table = tool_router();
  std::vector<mcp::Tool> tools;
  tools.reserve(table.size());
  for (const auto& [name, entry] : table) tools.push_back(entry.definition);
  std::sort(tools.begin(), tools.end(), [](const mcp::Tool& a, const mcp::Tool& b) { return a.name < b.name; });
  return tools;
}

std::optional<mcp::Tool> ForgejoServer::get_tool(std::string_view name) const {
  const ToolTable table = tool_router();
  const auto it = table.find(std::string(name));
  if (it == table.end()) return std::nullopt;
  return it->second.definition;
}

boost::asio::awaitable<mcp::Answer<mcp::CallToolResult>> ForgejoServer::call_tool(mcp::CallToolParams params,
                                                                                  mcp::RequestContext) {
  // The table lives until the body has finished.
  const ToolTable table = tool_router();
  const auto it = table.find(params.name);
  if (it == table.end()) co_return std::unexpected(mcp::ErrorData::invalid_params("tool not found"));
  json::Object arguments;
  if (params.arguments) arguments = std::move(*params.arguments);
  mcp::Answer<std::string> text = co_await it->second.handler(*this, std::move(arguments));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return mcp::CallToolResult{std::move(*text), false};
}

mcp::ErrorData internal(const Report& failure) { return mcp::ErrorData::internal(failure.message()); }

mcp::ErrorData internal(std::string_view failure) { return mcp::ErrorData::internal(std::string(failure)); }

}  // namespace qm
