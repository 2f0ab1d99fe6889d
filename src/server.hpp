// ForgejoServer: the MCP server object. It holds the forge base URL and
// answers the handshake, the tool listing, the tool lookup and tool calls
// from the one tool table; every other request gets the framework's default
// answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.hpp"
#include "lib/mcp/error.hpp"
#include "lib/mcp/handler.hpp"
#include "lib/report/report.hpp"
#include "lib/url/url.hpp"

namespace qm::forgejo {
class Client;
}

namespace qm {

inline constexpr std::string_view SERVER_INSTRUCTIONS =
    "Forgejo operations for the host set by FORGEJO_HOST. Credentials are read from the tw CLI's "
    "keys.json. Tools: whoami, get_repo, list_issues, get_issue.";

class ForgejoServer;

// A tool's body behind its argument decoding: the serving server and the
// call's "arguments" (an absent one is the empty object) in, text out as a
// JSON string literal.
using ToolHandler = boost::asio::awaitable<mcp::Answer<std::string>> (*)(const ForgejoServer&, json::Object);

struct ToolEntry {
  mcp::Tool definition;
  ToolHandler handler = nullptr;
};

// The tools, in the order of their names (compared byte for byte). The
// tools are constant, so the table is built once and so is the listing's
// text.
class ToolTable {
 public:
  explicit ToolTable(std::vector<ToolEntry> entries);

  const ToolEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  // The definitions in listing order.
  const std::vector<mcp::Tool>& definitions() const { return definitions_; }
  // The compact JSON text of the `tools/list` result.
  const std::string& listing() const { return listing_; }

 private:
  std::vector<ToolEntry> entries_;
  std::vector<mcp::Tool> definitions_;
  std::string listing_;
};

class ForgejoServer : public mcp::ServerHandler {
 public:
  explicit ForgejoServer(url::Url base_url);

  // The forge base URL from FORGEJO_HOST (DEFAULT_FORGE_HOST when it is unset
  // or not UTF-8), parsed as an absolute URL; fails with the URL parser's
  // message. Touches no file.
  static Result<ForgejoServer> from_env();

  // A forge client for one tool call: loads keys.json, finds the forge's
  // login, refreshes an expired OAuth token (saving the store afterwards)
  // and builds the client. A failure is -32603 with the report's own message.
  boost::asio::awaitable<mcp::Answer<forgejo::Client>> api() const;

  // The four tools; built on first use, then shared by every server and
  // thread (it is never changed).
  static const ToolTable& tool_table();

  // The forge base URL's text (the `host` field of the start-up events).
  const std::string& base_url_text() const { return base_url_.href(); }
  const url::Url& base_url() const { return base_url_; }

  mcp::InitializeResult initialize(const json::Value& params, const mcp::RequestContext& ctx) override;
  std::vector<mcp::Tool> list_tools(const mcp::RequestContext& ctx) override;
  std::string tool_list_result(const mcp::RequestContext& ctx) override;
  std::optional<mcp::Tool> get_tool(std::string_view name) const override;
  boost::asio::awaitable<mcp::Answer<mcp::CallToolResult>> call_tool(mcp::CallToolParams params,
                                                                     mcp::RequestContext ctx) override;

 private:
  url::Url base_url_;
};

// A displayable failure as the JSON-RPC internal error (-32603): its own
// message, without causes.
mcp::ErrorData internal(const Report& failure);
mcp::ErrorData internal(std::string_view failure);

}  // namespace qm
