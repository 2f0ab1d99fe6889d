// The four tool bodies. Each makes one forge request and answers the forge
// object as pretty-printed JSON text, already written as a JSON string
// literal for the result, or a JSON-RPC error (-32603).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "lib/mcp/error.hpp"
#include "src/params.hpp"

namespace qm {

class ForgejoServer;

boost::asio::awaitable<std::expected<std::string, mcp::ErrorData>> whoami(const ForgejoServer& server);
boost::asio::awaitable<std::expected<std::string, mcp::ErrorData>> get_repo(const ForgejoServer& server,
                                                                            RepoParams params);
boost::asio::awaitable<std::expected<std::string, mcp::ErrorData>> list_issues(const ForgejoServer& server,
                                                                               ListIssuesParams params);
boost::asio::awaitable<std::expected<std::string, mcp::ErrorData>> get_issue(const ForgejoServer& server,
                                                                             IssueParams params);

}  // namespace qm
