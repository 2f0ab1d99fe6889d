#include "lib/httpclient/transfer.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "lib/httpclient/hop.hpp"
#include "lib/url/redact.hpp"
#include "lib/url/url.hpp"

namespace qm::httpclient {

namespace asio = boost::asio;

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Builder: return "builder error";
    case ErrorKind::Send: return "error sending request";
    case ErrorKind::Redirect: return "error following redirect";
    case ErrorKind::Body: return "request or response body error";
  }
  return "error sending request";
}

std::unexpected<Report> failure(ErrorKind kind, std::string_view url, std::string cause) {
  Report r(fmt::format("{} for url ({})", kind_text(kind), url::drop_user_info(url)));
  if (!cause.empty()) r.caused_by(std::move(cause));
  return std::unexpected(std::move(r));
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_field(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void append_field(Headers& headers, std::string_view line) {
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.add(std::string(trim_field(line.substr(0, colon))), std::string(trim_field(line.substr(colon + 1))));
  }
}

namespace {

constexpr int MAX_REDIRECTS = 10;

bool header_text_ok(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The library is ready and no header would split the request.
Result<void> prepare_request(const Request& request) {
  if (auto init = global_init(); !init) return fail(init.error());
  for (const auto& [name, value] : request.headers.fields()) {
    if (name.empty() || !header_text_ok(name) || name.find(':') != std::string::npos || !header_text_ok(value)) {
      return failure(ErrorKind::Builder, request.url, "invalid header");
    }
  }
  return {};
}

struct Origin {
  std::string scheme, host, port;  // host in lower case, port always given
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute URL; none when it does not parse.
std::optional<Origin> origin_of(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  auto host = parsed->host_str();
  auto port = parsed->port_or_known_default();
  return Origin{std::string(parsed->scheme()), host ? std::string(*host) : std::string(),
                port ? std::to_string(*port) : std::string()};
}

// The answer of the hop that `request` made is either the response
// (returned), or a redirect, after which `request` is the next hop's (none
// returned): its URL, and its method, body and credentials as the redirect
// rules leave them. `redirects` counts the redirects followed so far.
Result<std::optional<Response>> take_answer(Request& request, HopAnswer answer, int& redirects) {
  if (!is_redirect(answer.status) || !answer.location) {
    return Response{answer.status, std::move(answer.headers), std::move(answer.body), std::move(request.url)};
  }

  std::string next = std::move(*answer.location);
  if (++redirects > MAX_REDIRECTS) {
    return failure(ErrorKind::Redirect, next, "too many redirects");
  }
  auto from = origin_of(request.url);
  auto to = origin_of(next);
  if (!to || (to->scheme != "http" && to->scheme != "https")) {
    return failure(ErrorKind::Redirect, next, "redirect to a URL that is not http or https");
  }
  if ((answer.status == 303 && request.method != "HEAD") ||
      ((answer.status == 301 || answer.status == 302) && request.method == "POST")) {
    request.method = "GET";
    request.body.reset();
    request.headers.remove("content-type");
    request.headers.remove("content-length");
  }
  if (!from || !(*from == *to)) {
    // Credentials are for the origin they were given to.
    request.headers.remove("authorization");
    request.headers.remove("cookie");
    request.headers.remove("proxy-authorization");
  }
  request.url = std::move(next);
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<Response>> transfer(Request request) {
  QM_CO_TRY_VOID(prepare_request(request));
  auto executor = co_await asio::this_coro::executor;
  QM_CO_TRY(std::unique_ptr<Hops> hops, open_hops(executor, request.url));
  for (int redirects = 0;;) {
    auto hop = hops->send(request, redirects > 0);
    QM_CO_TRY(HopAnswer answer, co_await std::move(hop));
    QM_CO_TRY(std::optional<Response> response, take_answer(request, std::move(answer), redirects));
    if (response) co_return std::move(*response);
  }
}

}  // namespace qm::httpclient
