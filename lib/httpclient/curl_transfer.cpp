// The hops over libcurl (Linux), on the awaiting coroutine's event loop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "lib/httpclient/curl_library.hpp"
#include "lib/httpclient/curl_loop.hpp"
#include "lib/httpclient/hop.hpp"
#include "lib/httpclient/proxy.hpp"

namespace qm::httpclient {

Result<void> global_init() {
  auto loaded = load_curl();
  if (!loaded) return fail(loaded.error());
  static const CURLcode rc = curl().global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return fail(Report(std::string(kind_text(ErrorKind::Builder)), {curl().easy_strerror(rc)}));
  return {};
}

namespace {

namespace asio = boost::asio;

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

// What one hop of the exchange received.
struct Hop {
  Headers headers;
  std::string body;
  bool headers_done = false;
  char error[CURL_ERROR_SIZE] = {};
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim one, or the server's after a proxy tunnel).
    hop->headers.clear();
    hop->headers_done = false;
    return line.size();
  }
  std::string_view content = trim_field(line);
  if (content.empty()) {
    hop->headers_done = true;
    return line.size();
  }
  append_field(hop->headers, content);
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  hop->body.append(data, size * count);
  return size * count;
}

std::string curl_cause(CURLcode rc, const Hop& hop) {
  if (hop.error[0] != '\0') return fmt::format("{}: {}", curl().easy_strerror(rc), hop.error);
  return curl().easy_strerror(rc);
}

// The set-up of one hop: `easy` sends `request` and records into `hop`.
void configure(CURL* h, const Request& request, Hop& hop, std::unique_ptr<curl_slist, SlistDeleter>& header_list) {
  curl().easy_reset(h);
  std::string scheme = request.url.substr(0, request.url.find(':'));
  ProxySettings proxy = proxy_settings_from_environment(scheme);

  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl().slist_append(header_list.get(), line.c_str());
    if (next) {
      header_list.release();
      header_list.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers.fields()) {
    // curl drops a header given as "Name:"; "Name;" sends it empty.
    add_header(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  if (request.body) add_header("Expect:");

  curl().easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, hop.error);
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Set even when empty, so that curl reads no proxy variable on its own.
  curl().easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl().easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  if (auto server = parse_proxy(proxy.proxy); server && !(server->user.empty() && server->password.empty())) {
    // A tunnel opened with one proxy login is not matched on that login
    // when curl looks for a connection to reuse: such hops share none.
    curl().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  if (request.method == "GET" && !request.body) {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl().easy_setopt(h, CURLOPT_POST, 1L);
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    if (request.method != "POST") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// The result of one hop that ended with `rc`.
Result<HopAnswer> hop_result(CURL* h, CURLcode rc, const Request& request, bool redirected, Hop& hop) {
  if (rc != CURLE_OK) {
    if (hop.headers_done || rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING) {
      return failure(ErrorKind::Body, request.url, curl_cause(rc, hop));
    }
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return failure(redirected ? ErrorKind::Redirect : ErrorKind::Builder, request.url, curl_cause(rc, hop));
    }
    return failure(ErrorKind::Send, request.url, curl_cause(rc, hop));
  }

  long status = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  HopAnswer answer{static_cast<int>(status), std::move(hop.headers), std::move(hop.body), std::nullopt};
  if (location) answer.location = location;
  return answer;
}

// The hops of one transfer over its own easy handle, on the loop's multi
// handle, whose connections the loop's other transfers share.
class CurlHops final : public Hops {
 public:
  CurlHops(CurlLoop& loop, std::unique_ptr<CURL, EasyDeleter> easy) : loop_(loop), easy_(std::move(easy)) {}

  // Set-up, the transfer on the loop, its result. A call cancelled between
  // hops starts no more.
  asio::awaitable<Result<HopAnswer>> send(const Request& request, bool redirected) override {
    Hop hop;
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    configure(easy_.get(), request, hop, header_list);
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) {
      auto transfer = loop_.run(easy_.get(), asio::use_awaitable);
      rc = co_await std::move(transfer);
    }
    co_return hop_result(easy_.get(), rc, request, redirected, hop);
  }

 private:
  CurlLoop& loop_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
};

}  // namespace

Result<std::unique_ptr<Hops>> open_hops(const asio::any_io_executor& executor, const std::string& url) {
  // Every loop of this program is an io_context: the runtime's, or a test's.
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  CurlLoop& loop = asio::use_service<CurlLoop>(io);
  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  if (!easy || !loop.ready()) return failure(ErrorKind::Builder, url, "libcurl could not start");
  return std::make_unique<CurlHops>(loop, std::move(easy));
}

}  // namespace qm::httpclient
