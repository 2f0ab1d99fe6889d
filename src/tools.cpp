/*
 * Implements the four tool bodies on one shared path. Each first rejects "." or ".." as owner or
 * repository name. Then with_api builds a forge client for this call, runs exactly one request
 * with it and turns the forge object into pretty-printed JSON text. Any failure, from getting the
 * client or from the request, comes back as an internal error carrying only its own message.
 */
#include "src/tools.hpp"

#include "lib/forgejo/client.hpp"
#include "src/server.hpp"
#include "tw-core/src/issues.hpp"
#include "tw-core/src/repo.hpp"
#include "tw-core/src/user.hpp"

namespace qm {

namespace asio = boost::asio;
using Outcome = std::expected<std::string, mcp::ErrorData>;

namespace {

// "." and ".." would climb out of the repository path on the forge's side.
std::optional<mcp::ErrorData> refuse_dot_names(const std::string& owner, const std::string& repo) {
  // Both names are checked, owner first, and the message is the same whichever one is a dot name.
  for (const std::string* name : {&owner, &repo}) {
    if (*name == "." || *name == "..") {
      return internal("owner and repository names must not be \".\" or \"..\"");
    }
  }
  return std::nullopt;
}

// The forge object as the tool's text, or the failure as -32603.
template <class T>
Outcome answer(const Result<T>& object) {
  if (!object) return std::unexpected(internal(object.error()));
  return forgejo::to_pretty_json_string(*object);
}

forgejo::IssueStateFilter state_filter(const std::optional<std::string>& state) {
  // Only the exact lower-case words select closed or all; an absent state, "Closed" or any other
  // text falls back to open.
  if (state == "closed") return forgejo::IssueStateFilter::closed;
  if (state == "all") return forgejo::IssueStateFilter::all;
  return forgejo::IssueStateFilter::open;
}

// The road every tool shares: a client for this call, its one request, the
// object as text. Named first: the co_await note in lib/runtime/runtime.hpp.
template <class Operation>
asio::awaitable<Outcome> with_api(const ForgejoServer& server, Operation operation) {
  auto client = server.api();
  auto api = co_await std::move(client);
  // A failure to get a client, such as one from loading credentials, returns before any forge
  // request is made.
  if (!api) co_return std::unexpected(std::move(api.error()));
  auto request = operation(*api);
  // The request borrows the client, so it is awaited here while api is still alive.
  auto object = co_await std::move(request);
  co_return answer(object);
}

}  // namespace

asio::awaitable<Outcome> whoami(const ForgejoServer& server) {
  auto body = with_api(server, [](const forgejo::Client& api) { return core::user::get_current(api); });
  co_return co_await std::move(body);
}

asio::awaitable<Outcome> get_repo(const ForgejoServer& server, RepoParams params) {
  // The dot-name refusal comes before with_api, so a refused call never builds a client.
  if (auto refused = refuse_dot_names(params.owner, params.repo)) co_return std::unexpected(std::move(*refused));
  auto body = with_api(server, [params = std::move(params)](const forgejo::Client& api) {
    return core::repo::get(api, params.owner, params.repo);
  });
  co_return co_await std::move(body);
}

asio::awaitable<Outcome> list_issues(const ForgejoServer& server, ListIssuesParams params) {
  if (auto refused = refuse_dot_names(params.owner, params.repo)) co_return std::unexpected(std::move(*refused));
  auto body = with_api(server, [params = std::move(params)](const forgejo::Client& api) {
    return core::issues::list_page(api, params.owner, params.repo, state_filter(params.state));
  });
  co_return co_await std::move(body);
}

asio::awaitable<Outcome> get_issue(const ForgejoServer& server, IssueParams params) {
  if (auto refused = refuse_dot_names(params.owner, params.repo)) co_return std::unexpected(std::move(*refused));
  auto body = with_api(server, [params = std::move(params)](const forgejo::Client& api) {
    return core::issues::get(api, params.owner, params.repo, params.index);
  });
  co_return co_await std::move(body);
}

}  // namespace qm
