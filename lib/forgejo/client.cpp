/*
 * Wraps the HTTP client for one forge. build validates the base URL's scheme and turns the token
 * into an authorization value, and send resolves each reference against the base and adds the user
 * agent, authorization and JSON headers. Each typed operation awaits send, hands a failed
 * transport straight back, checks the status against that operation's error table and then reads
 * the body into its model. The refresh-token exchange instead passes status and body together to
 * read_token_answer.
 */
#include "lib/forgejo/client.hpp"

#include <fmt/format.h>

#include "lib/forgejo/status.hpp"

namespace qm::forgejo {

namespace asio = boost::asio;

namespace {

// What an HTTP header value may not hold: control bytes other than tab.
bool valid_header_value(std::string_view value) {
  // Rejects bytes 0–31 except tab, and 127; so "token ab\ncd" fails at the newline.
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// Reads a 200 answer into the model; malformed text and every misfit are
// "not properly structured".
template <class T>
Result<T> decode_answer(const httpclient::Response& response, Result<T> (*read)(std::string_view)) {
  auto model = read(response.body);
  // The reader's message is kept as the only entry beside NOT_STRUCTURED, so a JSON syntax error
  // and a member that does not fit are reported alike.
  if (!model) return fail(Report(std::string(NOT_STRUCTURED), {model.error().message()}));
  return std::move(*model);
}

}  // namespace

Client::Client(url::Url base, std::optional<std::string> authorization, std::string user_agent, httpclient::Client http)
    : base_(std::move(base)),
      authorization_(std::move(authorization)),
      user_agent_(std::move(user_agent)),
      http_(std::move(http)) {}

Result<Client> Client::build(url::Url base, std::optional<std::string> token, std::string user_agent) {
  // Only these two exact schemes pass. Both this check and the token check run before
  // httpclient::Client::build.
  if (base.scheme() != "http" && base.scheme() != "https") return fail("scheme must be http or https");
  std::optional<std::string> authorization;
  if (token) {
    // The whole header value, "token " prefix included, is what gets validated.
    authorization = fmt::format("token {}", *token);
    if (!valid_header_value(*authorization)) return fail("API key should be ascii");
  }
  QM_TRY(auto http, httpclient::Client::build());
  return Client(std::move(base), std::move(authorization), std::move(user_agent), std::move(http));
}

asio::awaitable<Result<httpclient::Response>> Client::send(std::string method, std::string reference,
                                                           std::optional<std::string> json_body) const {
  auto target = base_.join(reference);
  // With no resolved URL to report, the failure names the base href and the reference simply
  // concatenated.
  if (!target) {
    co_return httpclient::failure(httpclient::ErrorKind::Builder, base_.href() + reference,
                                  std::string(target.error().message()));
  }
  httpclient::Request request;
  request.method = std::move(method);
  request.url = target->href();
  request.headers.add("user-agent", user_agent_);
  if (authorization_) request.headers.add("authorization", *authorization_);
  if (json_body) {
    // Only a request with a body gets a content type; the GETs here send none.
    request.headers.add("content-type", "application/json");
    request.body = std::move(json_body);
  }
  // Named first: the co_await note in lib/runtime/runtime.hpp.
  auto exchange = http_.send(std::move(request));
  co_return co_await std::move(exchange);
}

asio::awaitable<Result<User>> Client::user_get_current() const {
  auto request = send("GET", current_user_path(), std::nullopt);
  QM_CO_TRY(auto response, co_await std::move(request));
  if (auto ok = check_status(response.status, response.body, CURRENT_USER_ERRORS); !ok) co_return fail(ok.error());
  co_return decode_answer<User>(response, read_user);
}

asio::awaitable<Result<Repository>> Client::repo_get(std::string owner, std::string repo) const {
  auto request = send("GET", repo_path(owner, repo), std::nullopt);
  QM_CO_TRY(auto response, co_await std::move(request));
  if (auto ok = check_status(response.status, response.body, REPO_ERRORS); !ok) co_return fail(ok.error());
  co_return decode_answer<Repository>(response, read_repository);
}

asio::awaitable<Result<std::vector<Issue>>> Client::issue_list(std::string owner, std::string repo,
                                                               IssueStateFilter state) const {
  auto request = send("GET", issue_list_path(owner, repo, state), std::nullopt);
  QM_CO_TRY(auto response, co_await std::move(request));
  if (auto ok = check_status(response.status, response.body, ISSUE_LIST_ERRORS); !ok) co_return fail(ok.error());
  // Only the list operation checks the total-count header, after the status and before the body is
  // read.
  if (auto ok = check_total_count(response.headers); !ok) co_return fail(ok.error());
  co_return decode_answer<std::vector<Issue>>(response, read_issue_list);
}

asio::awaitable<Result<Issue>> Client::issue_get(std::string owner, std::string repo, std::int64_t index) const {
  auto request = send("GET", issue_path(owner, repo, index), std::nullopt);
  QM_CO_TRY(auto response, co_await std::move(request));
  if (auto ok = check_status(response.status, response.body, ISSUE_ERRORS); !ok) co_return fail(ok.error());
  co_return decode_answer<Issue>(response, read_issue);
}

asio::awaitable<Result<TokenAnswer>> Client::exchange_refresh_token(std::string refresh_token, std::string client_id,
                                                                    std::string* error_code) const {
  auto request = send("POST", std::string(TOKEN_PATH), token_request_body(refresh_token, client_id));
  QM_CO_TRY(auto response, co_await std::move(request));
  // No check_status here: the token endpoint's status and body, together with the optional
  // error_code out-parameter, all go to read_token_answer.
  co_return read_token_answer(response.status, response.body, error_code);
}

}  // namespace qm::forgejo
