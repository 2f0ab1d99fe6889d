// The typed client of the Forgejo REST API v1: built for one tool call from
// the forge's base URL, an optional token and the user agent; each operation
// is one request whose answer is mapped by status and read into the model.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/forgejo/models.hpp"
#include "lib/forgejo/paths.hpp"
#include "lib/forgejo/token.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/report/report.hpp"
#include "lib/url/url.hpp"

namespace qm::forgejo {

class Client {
 public:
  // Fails with "scheme must be http or https", with "API key should be
  // ascii" when "token " and the token is no valid header value, or with the
  // HTTP client's message.
  static Result<Client> build(url::Url base, std::optional<std::string> token, std::string user_agent);

  const url::Url& base_url() const { return base_; }
  bool authorized() const { return authorization_.has_value(); }

  // GET /api/v1/user
  boost::asio::awaitable<Result<User>> user_get_current() const;
  // GET /api/v1/repos/{owner}/{repo}
  boost::asio::awaitable<Result<Repository>> repo_get(std::string owner, std::string repo) const;
  // GET /api/v1/repos/{owner}/{repo}/issues?state=...
  boost::asio::awaitable<Result<std::vector<Issue>>> issue_list(std::string owner, std::string repo,
                                                                IssueStateFilter state) const;
  // GET /api/v1/repos/{owner}/{repo}/issues/{index}
  boost::asio::awaitable<Result<Issue>> issue_get(std::string owner, std::string repo, std::int64_t index) const;
  // POST login/oauth/access_token (relative to the base URL) with the
  // refresh-token grant. `error_code` as for read_token_answer; it must
  // outlive the exchange.
  boost::asio::awaitable<Result<TokenAnswer>> exchange_refresh_token(std::string refresh_token, std::string client_id,
                                                                     std::string* error_code = nullptr) const;

 private:
  Client(url::Url base, std::optional<std::string> authorization, std::string user_agent, httpclient::Client http);

  // Sends one request to `reference` resolved against the base URL.
  boost::asio::awaitable<Result<httpclient::Response>> send(std::string method, std::string reference,
                                                            std::optional<std::string> json_body) const;

  url::Url base_;
  std::optional<std::string> authorization_;  // "token ..."
  std::string user_agent_;
  httpclient::Client http_;
};

}  // namespace qm::forgejo
