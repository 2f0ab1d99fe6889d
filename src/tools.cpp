#include "src/tools.hpp"

#include "src/server.hpp"

namespace qm {

namespace {

constexpr std::string_view NOT_YET = "forge access is not available in this build yet";

}  // namespace

boost::asio::awaitable<std::expected<std::string, mcp::ErrorData>> whoami(const ForgejoServer&) {
  co_return std::unexpected(internal(NOT_YET));
}

boost::asio::awaitable<std::expected<std::string, mcp::ErrorData>> get_repo(const ForgejoServer&, RepoParams) {
  co_return std::unexpected(internal(NOT_YET));
}

boost::asio::awaitable<std::expected<std::string, mcp::ErrorData>> list_issues(const ForgejoServer&,
                                                                              ListIssuesParams) {
  co_return std::unexpected(internal(NOT_YET));
}

boost::asio::awaitable<std::expected<std::string, mcp::ErrorData>> get_issue(const ForgejoServer&, IssueParams) {
  co_return std::unexpected(internal(NOT_YET));
}

}  // namespace qm
