/*
 * Serves the MCP tool requests from one constant table of four tools. The table is built on first
 * use with its entries sorted by name, so each lookup is a binary search and the tools/list text
 * is written once and then copied out. A call finds its entry by name, turns absent arguments into
 * the empty object and runs the entry's handler. Tools with arguments go through decode_then_run,
 * which decodes them into the tool's record first and answers a decoding failure as invalid
 * params.
 */
#include "src/server.hpp"

#include <algorithm>

#include "build_info.hpp"
#include "src/params.hpp"
#include "src/tools.hpp"

namespace qm {

namespace {

// Decodes the arguments into the tool's record, then runs the body.
template <class Params, auto Body>
boost::asio::awaitable<mcp::Answer<std::string>> decode_then_run(const ForgejoServer& server, json::Object arguments) {
  std::expected<Params, std::string> params = Params::decode(arguments);
  // A decoding failure never reaches the body; the decoder's message is kept after a fixed prefix
  // and sent as an invalid-params error.
  if (!params)
    co_return std::unexpected(mcp::ErrorData::invalid_params("failed to deserialize parameters: " + params.error()));
  co_return co_await Body(server, std::move(*params));
}

// whoami takes no arguments, so whatever the call sent is dropped without being checked.
boost::asio::awaitable<mcp::Answer<std::string>> run_whoami(const ForgejoServer& server, json::Object) {
  co_return co_await whoami(server);
}

std::shared_ptr<const json::Object> whoami_schema() {
  return std::make_shared<const json::Object>(
      json::Object{{"type", json::Value("object")}, {"properties", json::Value(json::Object{})}});
}

ToolEntry entry(std::string name, std::string description, std::shared_ptr<const json::Object> schema,
                ToolHandler handler) {
  return ToolEntry{mcp::Tool{std::move(name), std::move(description), std::move(schema)}, handler};
}

}  // namespace

// Sorting by name is what lets find use lower_bound; with two entries of the same name, find
// returns whichever one the unstable sort put first.
ToolTable::ToolTable(std::vector<ToolEntry> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(),
            [](const ToolEntry& a, const ToolEntry& b) { return a.definition.name < b.definition.name; });
  definitions_.reserve(entries_.size());
  for (const ToolEntry& e : entries_) definitions_.push_back(e.definition);
  // The listing text is written here once, from the sorted definitions, so every tools/list answer
  // lists the tools in name order.
  listing_ = mcp::write_tool_list(definitions_);
}

const ToolEntry* ToolTable::find(std::string_view name) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                                   [](const ToolEntry& e, std::string_view n) { return e.definition.name < n; });
  // lower_bound gives the first entry not less than the name, so equality must still be checked:
  // looking up "get_r" lands on "get_repo" and yields null.
  if (it == entries_.end() || it->definition.name != name) return nullptr;
  return &*it;
}

ForgejoServer::ForgejoServer(url::Url base_url) : base_url_(std::move(base_url)) {}

const ToolTable& ForgejoServer::tool_table() {
  // A function-local static, so the table is built once even when several threads reach it first
  // at the same time; once sorted, the order is get_issue, get_repo, list_issues, whoami.
  static const ToolTable table({
      entry("whoami", "Return the authenticated user for the configured Forgejo host.", whoami_schema(), run_whoami),
      entry("get_repo", "Fetch a repository's metadata by owner and name.", RepoParams::input_schema(),
            decode_then_run<RepoParams, get_repo>),
      entry("list_issues", "List issues in a repository. `state` is open|closed|all (default open).",
            ListIssuesParams::input_schema(), decode_then_run<ListIssuesParams, list_issues>),
      entry("get_issue", "Fetch a single issue by its number within a repository.", IssueParams::input_schema(),
            decode_then_run<IssueParams, get_issue>),
  });
  return table;
}

mcp::InitializeResult ForgejoServer::initialize(const json::Value&, const mcp::RequestContext&) {
  mcp::InitializeResult result;
  result.capabilities = json::Object{{"tools", json::Value(json::Object{})}};
  result.server_info = {"quillmere", std::string(build::PACKAGE_VERSION)};
  result.instructions = std::string(SERVER_INSTRUCTIONS);
  return result;
}

std::vector<mcp::Tool> ForgejoServer::list_tools(const mcp::RequestContext&) { return tool_table().definitions(); }

std::string ForgejoServer::tool_list_result(const mcp::RequestContext&) { return tool_table().listing(); }

std::optional<mcp::Tool> ForgejoServer::get_tool(std::string_view name) const {
  const ToolEntry* found = tool_table().find(name);
  if (!found) return std::nullopt;
  return found->definition;
}

boost::asio::awaitable<mcp::Answer<mcp::CallToolResult>> ForgejoServer::call_tool(mcp::CallToolParams params,
                                                                                  mcp::RequestContext) {
  const ToolEntry* found = tool_table().find(params.name);
  if (!found) co_return std::unexpected(mcp::ErrorData::invalid_params("tool not found"));
  json::Object arguments;
  if (params.arguments) arguments = std::move(*params.arguments);
  mcp::Answer<std::string> text = co_await found->handler(*this, std::move(arguments));
  // A handler's error, whether from decoding or from the tool body, is passed on unchanged.
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return mcp::CallToolResult{std::move(*text), false, true};
}

mcp::ErrorData internal(const Report& failure) { return mcp::ErrorData::internal(failure.message()); }

mcp::ErrorData internal(std::string_view failure) { return mcp::ErrorData::internal(std::string(failure)); }

}  // namespace qm
