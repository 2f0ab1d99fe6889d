// ForgejoServer's handler operations as a client sees them: exact bytes of
// the handshake answer and the tool list, and the errors of a tool call.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "lib/mcp/handler.hpp"
#include "lib/mcp/message.hpp"
#include "src/server.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;

// The answer to one request line: the result's JSON text or the error.
mcp::Answer<std::string> answer(const std::string& line) {
  // A line that is not a parsable request fails the expectation here.
  auto message = mcp::parse_message(line);
  EXPECT_TRUE(message) << line;
  mcp::Request request = std::get<mcp::Request>(*message);
  mcp::RequestContext ctx{request.id, request.method, nullptr};
  // A fresh server and io_context for every request, so no call sees state left by another.
  ForgejoServer server(*url::parse("https://forge.example/"));
  asio::io_context io;
  // io.run() returns once the handler coroutine completes; the future then holds its answer or its
  // rethrown exception.
  auto done = asio::co_spawn(io, mcp::handle_request(server, std::move(request), std::move(ctx)), asio::use_future);
  io.run();
  return done.get();
}

std::string request(std::string_view method, std::string_view params) {
  // The doubled braces are format escapes; params is spliced in raw, so it must already be JSON
  // text.
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})", method, params);
}

// Tools appear sorted by name and schema keys alphabetically; whoami's schema carries only empty
// properties and a type.
const std::string TOOLS =
    R"({"tools":[)"
    R"({"name":"get_issue","description":"Fetch a single issue by its number within a repository.","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"index":{"description":"Issue number within the repository.","format":"int64","type":"integer"},"owner":{"description":"Repository owner (user or organization).","type":"string"},"repo":{"description":"Repository name.","type":"string"}},"required":["owner","repo","index"],"title":"IssueParams","type":"object"}},)"
    R"({"name":"get_repo","description":"Fetch a repository's metadata by owner and name.","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"owner":{"description":"Repository owner (user or organization).","type":"string"},"repo":{"description":"Repository name.","type":"string"}},"required":["owner","repo"],"title":"RepoParams","type":"object"}},)"
    R"({"name":"list_issues","description":"List issues in a repository. `state` is open|closed|all (default open).","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"owner":{"description":"Repository owner (user or organization).","type":"string"},"repo":{"description":"Repository name.","type":"string"},"state":{"default":null,"description":"Issue state filter: `open`, `closed`, or `all`. Defaults to `open`.","type":["string","null"]}},"required":["owner","repo"],"title":"ListIssuesParams","type":"object"}},)"
    R"({"name":"whoami","description":"Return the authenticated user for the configured Forgejo host.","inputSchema":{"properties":{},"type":"object"}}]})";

TEST(ForgejoServer, ToolListExactly) {
  EXPECT_EQ(answer(request("tools/list", "{}")), TOOLS);
  // A cursor is ignored; there is never a next one.
  EXPECT_EQ(answer(request("tools/list", R"({"cursor":"2"})")), TOOLS);
}

TEST(ForgejoServer, InitializeAnswerExactly) {
  // The length is pinned because the expected answer below splices the instructions in raw, which
  // matches only while they hold nothing JSON must escape.
  EXPECT_EQ(SERVER_INSTRUCTIONS.size(), 151u);
  const std::string params =
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}})";
  // The server answers with its own protocol version, not the one the client asked for.
  EXPECT_EQ(
      answer(request("initialize", params)),
      R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"quillmere","version":"0.1.0"},"instructions":")" +
          std::string(SERVER_INSTRUCTIONS) + "\"}");
}

TEST(ForgejoServer, ToolTableAndLookup) {
  const ToolTable& table = ForgejoServer::tool_table();
  // The table is one shared instance: the same address on each call.
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(&table, &ForgejoServer::tool_table());
  // The listing written once is the one the framework would write.
  EXPECT_EQ(table.listing(), mcp::write_tool_list(table.definitions()));
  ForgejoServer server(*url::parse("https://forge.example/"));
  // Lookup is an exact match: a different case or a trailing space finds nothing.
  EXPECT_TRUE(server.get_tool("whoami"));
  EXPECT_FALSE(server.get_tool("WHOAMI"));
  EXPECT_FALSE(server.get_tool("whoami "));
  // Copies share the read-only schemas.
  ForgejoServer copy = server;
  EXPECT_EQ(copy.get_tool("get_repo")->input_schema.get(), server.get_tool("get_repo")->input_schema.get());
}

TEST(ForgejoServer, CallErrors) {
  struct Case {
    std::string params;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {R"({"name":"WHOAMI"})", -32602, "tool not found"},
      {R"({"name":"get_repo"})", -32602, "failed to deserialize parameters: missing field `owner`"},
      {R"({"name":"get_repo","arguments":null})", -32602, "failed to deserialize parameters: missing field `owner`"},
      {R"({"name":"get_repo","arguments":{"owner":"o"}})", -32602,
       "failed to deserialize parameters: missing field `repo`"},
      {R"({"name":"get_issue","arguments":{"owner":5,"repo":"r","index":"3"}})", -32602,
       "failed to deserialize parameters: invalid type: string \"3\", expected i64"},
      {R"({"name":"list_issues","arguments":{"owner":"o","repo":"r","state":1}})", -32602,
       "failed to deserialize parameters: invalid type: integer `1`, expected a string"},
      {R"({"name":"whoami","task":{}})", -32602, "Tool does not support task-based invocation"},
      {R"({"name":"get_repo","arguments":{},"task":{"ttl":1}})", -32602, "Tool does not support task-based invocation"},
      {R"({"name":"nope","task":{}})", -32603, "Task processing not implemented"},
      {R"({"name":"whoami","arguments":[]})", -32601, "tools/call"},
      {R"({"name":"whoami","arguments":"x"})", -32601, "tools/call"},
      {R"({"arguments":{}})", -32601, "tools/call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto a = answer(request("tools/call", c.params));
    ASSERT_FALSE(a) << *a;
    EXPECT_EQ(a.error().code, c.code);
    EXPECT_EQ(a.error().message, c.message);
    // None of these errors carries a data member.
    EXPECT_FALSE(a.error().data);
  }
}

TEST(ForgejoServer, InternalKeepsOnlyTheOwnMessage) {
  // Only the outer message survives; the cause is dropped and no data is attached.
  const mcp::ErrorData e = internal(Report("outer", {"cause"}));
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.message, "outer");
  EXPECT_FALSE(e.data);
}

}  // namespace
}  // namespace qm
