// The transfer over libcurl (Linux).
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "lib/httpclient/curl_library.hpp"
#include "lib/httpclient/hop.hpp"
#include "lib/httpclient/proxy.hpp"
#include "lib/text/ascii.hpp"

namespace qm::httpclient {

Result<void> global_init() {
  auto loaded = load_curl();
  if (!loaded) return fail(loaded.error());
  static const CURLcode rc = curl().global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return fail(Report("builder error", {curl().easy_strerror(rc)}));
  return {};
}

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl().multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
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

// Runs the configured easy handle to its end through `multi`, so that a
// cancellation can wake the wait at once.
CURLcode run(CURLM* multi, CURL* easy, Cancellation& cancellation) {
  if (curl().multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    if (cancellation.cancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl().multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (curl().multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl().multi_remove_handle(multi, easy);
  return result;
}

// One easy handle for every hop, driven through a multi handle that the
// cancellation can wake.
class CurlHops final : public Hops {
 public:
  CurlHops(std::unique_ptr<CURL, EasyDeleter> easy, std::unique_ptr<CURLM, MultiDeleter> multi,
           Cancellation& cancellation)
      : easy_(std::move(easy)), multi_(std::move(multi)), cancellation_(cancellation) {
    CURLM* m = multi_.get();
    cancellation_.attach([m] { curl().multi_wakeup(m); });
  }
  ~CurlHops() override { cancellation_.detach(); }

  Result<HopAnswer> send(const Request& request, bool redirected) override {
    CURL* h = easy_.get();
    curl().easy_reset(h);
    Hop hop;
    std::string scheme = request.url.substr(0, request.url.find(':'));
    ProxySettings proxy = proxy_settings_from_environment(scheme);

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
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
      const std::string& body = request.body ? *request.body : std::string();
      curl().easy_setopt(h, CURLOPT_POST, 1L);
      curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
      curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (request.method != "POST") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = run(multi_.get(), h, cancellation_);
    if (rc != CURLE_OK) {
      if (hop.headers_done || rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE ||
          rc == CURLE_BAD_CONTENT_ENCODING) {
        return failure("request or response body error", request.url, curl_cause(rc, hop));
      }
      if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
        return failure(redirected ? "error following redirect" : "builder error", request.url,
                       curl_cause(rc, hop));
      }
      return failure("error sending request", request.url, curl_cause(rc, hop));
    }

    long status = 0;
    curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    HopAnswer answer{static_cast<int>(status), std::move(hop.headers), std::move(hop.body), std::nullopt};
    if (location) answer.location = location;
    return answer;
  }

 private:
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  Cancellation& cancellation_;
};

}  // namespace

Result<std::unique_ptr<Hops>> open_hops(const std::string& url, Cancellation& cancellation) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl().multi_init());
  if (!easy || !multi) return failure("builder error", url, "libcurl could not start");
  return std::make_unique<CurlHops>(std::move(easy), std::move(multi), cancellation);
}

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl().url());
  if (!u || curl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p, unsigned flags) -> std::string {
    char* out = nullptr;
    if (curl().url_get(u.get(), p, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl().free(out);
    return s;
  };
  Origin o{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  o.host = text::ascii_lowercase(o.host);
  return o;
}

}  // namespace qm::httpclient
