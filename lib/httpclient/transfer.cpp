#include "lib/httpclient/transfer.hpp"

#include <fmt/format.h>

#include "lib/httpclient/hop.hpp"
#include "lib/url/redact.hpp"

namespace qm::httpclient {

void Cancellation::cancel() {
  flag_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  if (wake_) wake_();
}

void Cancellation::attach(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void Cancellation::detach() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

std::unexpected<Report> failure(std::string_view kind, std::string_view url, std::string cause) {
  Report r(fmt::format("{} for url ({})", kind, url::drop_user_info(url)));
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
    headers.append(std::string(trim_field(line.substr(0, colon))), std::string(trim_field(line.substr(colon + 1))));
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

}  // namespace

Result<void> prepare_request(const Request& request) {
  if (auto init = global_init(); !init) return fail(init.error());
  for (const auto& [name, value] : request.headers.fields()) {
    if (name.empty() || !header_text_ok(name) || name.find(':') != std::string::npos || !header_text_ok(value)) {
      return failure("builder error", request.url, "invalid header");
    }
  }
  return {};
}

Result<std::optional<Response>> take_answer(Request& request, HopAnswer answer, int& redirects) {
  if (!is_redirect(answer.status) || !answer.location) {
    return Response{answer.status, std::move(answer.headers), std::move(answer.body), std::move(request.url)};
  }

  std::string next = std::move(*answer.location);
  if (++redirects > MAX_REDIRECTS) {
    return failure("error following redirect", next, "too many redirects");
  }
  auto from = origin_of(request.url);
  auto to = origin_of(next);
  if (!to || (to->scheme != "http" && to->scheme != "https")) {
    return failure("error following redirect", next, "redirect to a URL that is not http or https");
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

#ifdef _WIN32
Result<Response> perform(Request request, Cancellation& cancellation) {
  QM_TRY_VOID(prepare_request(request));
  QM_TRY(std::unique_ptr<Hops> hops, open_hops(request.url, cancellation));
  for (int redirects = 0;;) {
    QM_TRY(HopAnswer answer, hops->send(request, redirects > 0));
    QM_TRY(std::optional<Response> response, take_answer(request, std::move(answer), redirects));
    if (response) return std::move(*response);
  }
}
#endif

}  // namespace qm::httpclient
