/*
 * Wraps the registry's HTTP exchanges for the version commands. fetch sends one request through a
 * newly built client and adds the method and a password-hidden URL to any failure. status_failure
 * turns a 4xx or 5xx answer into a message. body_text decodes the body with the charset named in
 * Content-Type, which it reads through header_text. The functions share no state: status_failure
 * and body_text only inspect a Response that fetch has already returned.
 */
#include "src/version/registry.hpp"

#include <fmt/format.h>

#include "lib/encoding/encoding.hpp"
#include "lib/encoding/media_type.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/url/redact.hpp"

namespace qm::version {

std::optional<std::string_view> header_text(const httpclient::Response& response, std::string_view name) {
  auto value = response.headers.first(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    // Tab is the only control byte let through. Any other byte below 0x20, and DEL or anything
    // above it, makes the whole field unreadable as text, so callers fall back to their default.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

boost::asio::awaitable<Result<httpclient::Response>> fetch(std::string method, std::string url) {
  auto client = httpclient::Client::build();
  // Computed before the first failure can occur, so neither error context ever carries the URL's
  // password.
  const std::string shown = url::hide_password(url);
  if (!client) co_return fail(std::move(client.error()).context(fmt::format("{} {}", method, shown)));
  httpclient::Request request;
  request.method = method;
  request.url = url;
  auto sent = client->send(std::move(request));
  auto response = co_await std::move(sent);
  if (!response) {
    // A message that starts with the Body kind's text is taken as a failure while the body was
    // arriving. Only that prefix tells it apart from a failure to connect or send.
    bool during_body = response.error().message().starts_with(httpclient::kind_text(httpclient::ErrorKind::Body));
    co_return fail(
        std::move(response.error())
            .context(during_body ? fmt::format("read body from {}", shown) : fmt::format("{} {}", method, shown)));
  }
  co_return std::move(*response);
}

std::optional<std::string> status_failure(const httpclient::Response& response) {
  int status = response.status;
  if (status < 400 || status > 599) return std::nullopt;
  // A status in range with no known phrase is shown with "<unknown status code>" in place of the
  // phrase. User information is dropped from the URL rather than only the password.
  std::string_view reason = httpclient::reason_phrase(status);
  return fmt::format("HTTP status {} error ({} {}) for url ({})", status < 500 ? "client" : "server", status,
                     reason.empty() ? "<unknown status code>" : reason, url::drop_user_info(response.url));
}

std::string body_text(const httpclient::Response& response) {
  encoding::Encoding chosen = encoding::UTF_8;
  if (auto content_type = header_text(response, "content-type")) {
    if (auto charset = encoding::charset_parameter(*content_type)) {
      if (auto named = encoding::for_label(*charset)) chosen = *named;
    }
  }
  return encoding::decode(response.body, chosen);
}

}  // namespace qm::version
