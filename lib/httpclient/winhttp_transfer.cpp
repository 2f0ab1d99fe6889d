// The hops over WinHTTP (Windows): TLS through the system's certificate
// store, proxies from the environment or else the Internet settings.
//
// WinHTTP runs in its asynchronous mode, and a wait thread (WaitThreads)
// waits for each step's completion or for the cancellation.
// Driving the steps from the event loop instead would turn each hop, and its
// failure texts, into a chain of status callbacks. A handle may not be used
// once another thread could have closed it, so only the wait thread ever
// closes one: a cancellation wakes it, and it closes the request, which ends
// whatever the request was doing. It does not wait for that end: what the
// request's callbacks use is freed by the last of them.
#include <windows.h>
#include <winhttp.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/httpclient/hop.hpp"
#include "lib/httpclient/proxy.hpp"
#include "lib/text/ascii.hpp"
#include "lib/url/percent.hpp"
#include "lib/url/url.hpp"

namespace qm::httpclient {

Result<void> global_init() { return {}; }

namespace {

namespace asio = boost::asio;

// Lets the event loop abandon a hop that a wait thread waits on; the thread
// notices at once.
class Cancellation {
 public:
  void cancel() {
    flag_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (wake_) wake_();
  }
  bool cancelled() const { return flag_.load(std::memory_order_acquire); }

  // How to wake the wait the hop is in; cancel() calls it, never after
  // detach() has returned.
  void attach(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
  }

 private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::function<void()> wake_;
};

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// The system's own words for an error code, from WinHTTP's message table.
std::string system_text(DWORD error) {
  char* text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                GetModuleHandleW(L"winhttp.dll"), error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = length ? std::string(text, length) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? "system error" : out;
}

std::string certificate_problems(DWORD flags) {
  struct Flag {
    DWORD bit;
    const char* text;
  } static constexpr flags_text[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "not issued by a trusted authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "issued for another host"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "its revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "malformed"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the secure channel failed"},
  };
  std::string out;
  for (const auto& f : flags_text) {
    if (flags & f.bit) out += fmt::format("{}{}", out.empty() ? "" : ", ", f.text);
  }
  return out;
}

// The cause of a failed step: what went wrong, then the code for whoever
// looks it up. `secure_flags` are the certificate problems WinHTTP reported.
std::string describe(DWORD error, DWORD secure_flags = 0) {
  std::string text;
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT: text = "the operation timed out"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "the host name could not be resolved"; break;
    case ERROR_WINHTTP_CANNOT_CONNECT: text = "could not connect to the server"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: text = "the connection was reset or closed"; break;
    case ERROR_WINHTTP_OPERATION_CANCELLED: text = "the call was cancelled"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: text = "the server's answer is not valid HTTP"; break;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: text = "the answer's header is too large"; break;
    case ERROR_WINHTTP_INVALID_URL: text = "the URL is invalid"; break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: text = "the URL's scheme is not supported"; break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT: text = "invalid peer certificate"; break;
    case ERROR_WINHTTP_SECURE_INVALID_CA: text = "invalid peer certificate: not issued by a trusted authority"; break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: text = "invalid peer certificate: issued for another host"; break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: text = "invalid peer certificate: expired or not yet valid"; break;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: text = "invalid peer certificate: revoked"; break;
    // Schannel gives this one when it refuses the server's certificate
    // during the handshake, as well as for a protocol it cannot speak.
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      text = "TLS handshake failed: the server's certificate or protocol was refused";
      break;
    case ERROR_NOT_ENOUGH_MEMORY: text = "out of memory"; break;
    default: text = system_text(error); break;
  }
  if (std::string problems = certificate_problems(secure_flags); !problems.empty()) {
    text = fmt::format("invalid peer certificate: {}", problems);
  }
  return fmt::format("{} (WinHTTP error {})", text, error);
}

// What WinHTTP reports of one request handle, from its own threads, and the
// buffer its reads fill.
struct Call {
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;  // a step is under way
  DWORD error = 0;       // how the last step ended
  DWORD bytes = 0;       // what the last read step read
  DWORD secure_flags = 0;
  bool closed = false;     // WinHTTP's last word on the handle has come
  bool abandoned = false;  // the transfer has closed the handle and left
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* call = reinterpret_cast<Call*>(context);
  if (!call) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    // The last callback of the handle: whichever of it and the transfer's
    // leaving comes second frees the call.
    bool last;
    {
      std::lock_guard lock(call->mutex);
      call->closed = true;
      last = call->abandoned;
    }
    if (last) delete call;
    return;
  }
  std::lock_guard lock(call->mutex);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      // The request error follows; these say what was wrong.
      if (info) call->secure_flags |= *static_cast<DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: call->pending = false; break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call->bytes = length;
      call->pending = false;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      call->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      call->pending = false;
      break;
    default: return;
  }
  call->changed.notify_all();
}

constexpr DWORD WATCHED =
    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;

// A request handle and its completions. Closing it leaves the call to
// WinHTTP's last callback when that has not come yet: a step that a
// cancellation interrupted may still be running.
class RequestHandle {
 public:
  RequestHandle(HINTERNET handle, Cancellation& cancellation)
      : handle_(handle), cancellation_(cancellation), call_(new Call) {
    Call* call = call_;
    auto context = reinterpret_cast<DWORD_PTR>(call);
    watched_ = WinHttpSetStatusCallback(handle_, on_status, WATCHED, 0) != WINHTTP_INVALID_STATUS_CALLBACK &&
               WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    cancellation_.attach([call] {
      std::lock_guard lock(call->mutex);
      call->changed.notify_all();
    });
  }
  ~RequestHandle() {
    cancellation_.detach();
    WinHttpCloseHandle(handle_);
    bool last = true;
    if (watched_) {
      std::lock_guard lock(call_->mutex);
      call_->abandoned = true;
      last = call_->closed;
    }
    if (last) delete call_;
  }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;

  HINTERNET get() const { return handle_; }
  // What the callbacks of this handle are given.
  DWORD_PTR context() const { return reinterpret_cast<DWORD_PTR>(call_); }
  std::vector<char>& buffer() { return call_->buffer; }
  // Callbacks can be had; without them no step can be waited for.
  bool watched() const { return watched_; }
  DWORD secure_flags() {
    std::lock_guard lock(call_->mutex);
    return call_->secure_flags;
  }
  DWORD bytes() {
    std::lock_guard lock(call_->mutex);
    return call_->bytes;
  }

  // Starts a step (`start` returns FALSE when it fails at once) and waits
  // until it ends or the transfer is cancelled. 0 when it succeeded.
  template <class Start>
  DWORD step(Start start) {
    {
      std::lock_guard lock(call_->mutex);
      call_->pending = true;
      call_->error = 0;
      call_->bytes = 0;
    }
    if (!start()) {
      DWORD error = GetLastError();
      std::lock_guard lock(call_->mutex);
      call_->pending = false;
      return error;
    }
    std::unique_lock lock(call_->mutex);
    call_->changed.wait(lock, [&] { return !call_->pending || cancellation_.cancelled(); });
    return call_->pending ? ERROR_WINHTTP_OPERATION_CANCELLED : call_->error;
  }

 private:
  HINTERNET handle_;
  Cancellation& cancellation_;
  Call* call_;
  bool watched_ = false;
};

struct InternetHandle {
  HINTERNET handle = nullptr;
  ~InternetHandle() {
    if (handle) WinHttpCloseHandle(handle);
  }
};

// Where a request goes, from the URL as WinHTTP splits it.
struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;                       // with the query; the fragment is never sent
  std::optional<std::string> credentials;  // "user:password" from the URL, percent-decoded
};

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::optional<Target> target_of(const std::string& url, DWORD& error) {
  std::wstring text = wide(url.substr(0, url.find('#')));
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      parts.dwUserNameLength = parts.dwPasswordLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(text.c_str(), 0, 0, &parts)) {
    error = GetLastError();
    return std::nullopt;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    return std::nullopt;
  }
  if (parts.dwHostNameLength == 0) {
    error = ERROR_WINHTTP_INVALID_URL;
    return std::nullopt;
  }
  Target t;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.path.empty() || t.path.front() != L'/') t.path.insert(0, 1, L'/');
  if (parts.dwUserNameLength > 0) {
    t.credentials = url::percent_decode(narrow({parts.lpszUserName, parts.dwUserNameLength})) + ":" +
                    url::percent_decode(narrow({parts.lpszPassword, parts.dwPasswordLength}));
  }
  return t;
}

// The proxy a request takes; no list means a direct connection.
struct ProxyChoice {
  std::wstring list, bypass;
  std::wstring user, password;
};

void free_global(LPWSTR text) {
  if (text) GlobalFree(text);
}

// What the Internet settings' automatic configuration script chooses for
// `url`; none when the script cannot be had or run.
std::optional<ProxyChoice> proxy_from_script(const std::wstring& url, LPCWSTR script) {
  InternetHandle session{
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.handle) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = script;
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session.handle, url.c_str(), &options, &info)) return std::nullopt;
  ProxyChoice choice;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
    choice.list = info.lpszProxy;
    if (info.lpszProxyBypass) choice.bypass = info.lpszProxyBypass;
  }
  free_global(info.lpszProxy);
  free_global(info.lpszProxyBypass);
  return choice;
}

// The current user's Internet settings: the configuration script when one is
// set and answers, else the fixed proxy list with its bypass list.
ProxyChoice proxy_from_internet_settings(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return {};
  ProxyChoice choice;
  std::optional<ProxyChoice> scripted;
  if (settings.lpszAutoConfigUrl && *settings.lpszAutoConfigUrl) {
    scripted = proxy_from_script(wide(url), settings.lpszAutoConfigUrl);
  }
  if (scripted) {
    choice = std::move(*scripted);
  } else if (settings.lpszProxy && *settings.lpszProxy) {
    choice.list = settings.lpszProxy;
    if (settings.lpszProxyBypass) choice.bypass = settings.lpszProxyBypass;
  }
  free_global(settings.lpszAutoConfigUrl);
  free_global(settings.lpszProxy);
  free_global(settings.lpszProxyBypass);
  return choice;
}

// The environment's proxy variables first, as on every system; the Internet
// settings only when they name no proxy for the scheme.
Result<ProxyChoice> choose_proxy(const std::string& url, std::string_view host) {
  std::string scheme = url.substr(0, url.find(':'));
  ProxySettings env = proxy_settings_from_environment(scheme);
  if (env.proxy.empty()) return proxy_from_internet_settings(url);
  if (bypasses_proxy(host, env.no_proxy)) return ProxyChoice{};
  auto server = parse_proxy(env.proxy);
  if (!server) return failure(ErrorKind::Send, url, "the proxy setting names no host");
  if (!text::ascii_iequals(server->scheme, "http")) {
    return failure(ErrorKind::Send, url, fmt::format("proxy scheme {} is not supported", server->scheme));
  }
  return ProxyChoice{wide(server->host + ":" + server->port), {}, wide(server->user), wide(server->password)};
}

// A session of one exchange, through `proxy`. The proxy is the session's own
// rather than set on the request, which not every WinHTTP honours.
HINTERNET open_session(const ProxyChoice& proxy) {
  HINTERNET session =
      proxy.list.empty()
          ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                        WINHTTP_FLAG_ASYNC)
          : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.list.c_str(),
                        proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), WINHTTP_FLAG_ASYNC);
  // No time limit on any step: 0 is "wait for ever" for all four.
  if (session && !WinHttpSetTimeouts(session, 0, 0, 0, 0)) {
    DWORD error = GetLastError();
    WinHttpCloseHandle(session);
    SetLastError(error);
    return nullptr;
  }
  return session;
}

bool set_proxy_credentials(HINTERNET request, ProxyChoice& proxy) {
  if (!proxy.user.empty() && !WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, proxy.user.data(),
                                               static_cast<DWORD>(proxy.user.size()))) {
    return false;
  }
  return proxy.password.empty() || WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, proxy.password.data(),
                                                    static_cast<DWORD>(proxy.password.size()));
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The header fields of the raw header block, after its status line.
Headers parse_headers(std::string_view block) {
  Headers headers;
  bool status_line = true;
  while (!block.empty()) {
    auto end = block.find('\n');
    std::string_view line = trim_field(block.substr(0, end));
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
    if (!std::exchange(status_line, false)) append_field(headers, line);
  }
  return headers;
}

bool may_have_body(const std::string& method, int status) {
  return method != "HEAD" && status != 204 && status != 304 && !(status >= 100 && status < 200);
}

// The handles of one exchange; the request closes first.
struct Exchange {
  InternetHandle session, connection;
  std::unique_ptr<RequestHandle> request;
};

// Opens the exchange's handles: a session of its own, since the proxy can
// differ from one hop to the next, and its request, set up to send.
Result<void> open_exchange(Exchange& exchange, const Request& request, const Target& target, bool redirected,
                           Cancellation& cancellation) {
  const std::string& url = request.url;
  QM_TRY(ProxyChoice proxy, choose_proxy(url, narrow(target.host)));
  // No user agent of its own: a request carries only the headers it was given.
  exchange.session.handle = open_session(proxy);
  if (!exchange.session.handle) {
    return failure(redirected ? ErrorKind::Send : ErrorKind::Builder, url, describe(GetLastError()));
  }
  exchange.connection.handle = WinHttpConnect(exchange.session.handle, target.host.c_str(), target.port, 0);
  if (!exchange.connection.handle) return failure(ErrorKind::Send, url, describe(GetLastError()));
  std::wstring method = wide(request.method);
  // The URL is already in its escaped form; WinHTTP must send it as it is.
  DWORD flags =
      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (target.secure ? WINHTTP_FLAG_SECURE : 0);
  HINTERNET opened = WinHttpOpenRequest(exchange.connection.handle, method.c_str(), target.path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!opened) return failure(ErrorKind::Send, url, describe(GetLastError()));
  exchange.request = std::make_unique<RequestHandle>(opened, cancellation);
  if (!exchange.request->watched()) return failure(ErrorKind::Send, url, describe(GetLastError()));

  // Redirects are ours to follow (credentials must not travel to another
  // origin); cookies are not kept by this client on any system.
  HINTERNET h = exchange.request->get();
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled) ||
      !set_proxy_credentials(h, proxy)) {
    return failure(ErrorKind::Send, url, describe(GetLastError()));
  }
  return {};
}

Result<void> add_headers(HINTERNET h, const Request& request, const Target& target) {
  Headers headers = request.headers;
  // What a request accepts unless it says otherwise, as on every system.
  if (!headers.first("accept")) headers.add("Accept", "*/*");
  // Credentials in the URL log in unless the request brings its own.
  if (target.credentials && !headers.first("authorization")) {
    headers.add("Authorization", "Basic " + base64(*target.credentials));
  }
  for (const auto& [name, value] : headers.fields()) {
    std::wstring line = wide(fmt::format("{}: {}", name, value));
    if (!WinHttpAddRequestHeaders(h, line.c_str(), static_cast<DWORD>(line.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
      return failure(ErrorKind::Builder, request.url, "invalid header");
    }
  }
  return {};
}

// Sends the request with its body and waits for the answer's header.
Result<void> send_request(RequestHandle& handle, const Request& request, bool redirected) {
  HINTERNET h = handle.get();
  LPVOID body = request.body ? const_cast<char*>(request.body->data()) : WINHTTP_NO_REQUEST_DATA;
  auto body_size = static_cast<DWORD>(request.body ? request.body->size() : 0);
  DWORD error = handle.step([&] {
    return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size, handle.context());
  });
  if (error == 0) error = handle.step([&] { return WinHttpReceiveResponse(h, nullptr); });
  if (error == 0) return {};
  if (error == ERROR_WINHTTP_INVALID_URL || error == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) {
    return failure(redirected ? ErrorKind::Redirect : ErrorKind::Builder, request.url, describe(error));
  }
  return failure(ErrorKind::Send, request.url, describe(error, handle.secure_flags()));
}

// The status and header fields of the answer.
Result<HopAnswer> read_header(HINTERNET h, const std::string& url) {
  DWORD status = 0, status_size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    return failure(ErrorKind::Send, url, describe(GetLastError()));
  }
  auto raw = query_text(h, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  if (!raw) return failure(ErrorKind::Send, url, describe(GetLastError()));
  return HopAnswer{static_cast<int>(status), parse_headers(narrow(*raw)), {}, std::nullopt};
}

// Reads the whole body into `answer`.
Result<void> read_body(RequestHandle& handle, const std::string& url, HopAnswer& answer) {
  HINTERNET h = handle.get();
  for (;;) {
    std::vector<char>& buffer = handle.buffer();
    DWORD error =
        handle.step([&] { return WinHttpReadData(h, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr); });
    if (error != 0) return failure(ErrorKind::Body, url, describe(error));
    DWORD read = handle.bytes();
    if (read == 0) break;
    answer.body.append(buffer.data(), read);
  }
  // A connection closed early can look like the end of the body.
  if (auto length = answer.headers.first("content-length")) {
    std::uint64_t expected = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), expected);
    if (ec == std::errc() && end == length->data() + length->size() && expected != answer.body.size()) {
      return failure(ErrorKind::Body, url,
                     fmt::format("the connection closed with {} of {} bytes read", answer.body.size(), expected));
    }
  }
  return {};
}

// One exchange, blocking the calling thread until it is done or cancelled.
Result<HopAnswer> exchange_once(const Request& request, bool redirected, Cancellation& cancellation) {
  const std::string& url = request.url;
  if (cancellation.cancelled()) return failure(ErrorKind::Send, url, "the call was cancelled");
  DWORD error = 0;
  auto target = target_of(url, error);
  if (!target) return failure(redirected ? ErrorKind::Redirect : ErrorKind::Builder, url, describe(error));

  Exchange exchange;
  QM_TRY_VOID(open_exchange(exchange, request, *target, redirected, cancellation));
  RequestHandle& handle = *exchange.request;
  QM_TRY_VOID(add_headers(handle.get(), request, *target));
  QM_TRY_VOID(send_request(handle, request, redirected));
  QM_TRY(HopAnswer answer, read_header(handle.get(), url));
  if (may_have_body(request.method, answer.status)) {
    QM_TRY_VOID(read_body(handle, url, answer));
  }

  if (is_redirect(answer.status)) {
    auto location = answer.headers.first("location");
    auto base = url::parse(url);
    if (location && base) {
      if (auto next = base->join(*location)) answer.location = next->href();
    }
  }
  return answer;
}

// The threads that wait on WinHTTP's steps: one more is started whenever
// none is idle. A forge that stalls holds only threads of its own, never the
// runtime's blocking pool, which is bounded and reads standard input and
// keys.json: a request has no time limit, so a few stalled ones would
// otherwise leave the program deaf. An idle thread takes the next hop
// without the start-up of a new one, and ends after a while without work.
class WaitThreads {
 public:
  static WaitThreads& instance() {
    static WaitThreads* threads = new WaitThreads();  // lives to the end of the process
    return *threads;
  }

  // Fails only when no thread is idle and none can be started.
  Result<void> run(std::move_only_function<void()> work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    if (idle_ > queue_.size() - 1) {
      lock.unlock();
      ready_.notify_one();
      return {};
    }
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error& e) {
      queue_.pop_back();
      return fail(e.what());
    }
    return {};
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woken = ready_.wait_for(lock, IDLE_LIFETIME, [this] { return !queue_.empty(); });
        --idle_;
        if (!woken) return;
      }
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }

  static constexpr auto IDLE_LIFETIME = std::chrono::seconds(30);
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t idle_ = 0;
};

// Runs `work` on a wait thread and resumes the awaiting coroutine on its
// executor with the result. Cancelling the coroutine cancels
// `cancellation`, which ends the work at once.
template <class Work>
asio::awaitable<Result<HopAnswer>> on_wait_thread(std::shared_ptr<Cancellation> cancellation, std::string url,
                                                  Work work) {
  auto initiate = [cancellation, url = std::move(url)](auto handler, Work pending) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancellation](asio::cancellation_type) { cancellation->cancel(); });
    }
    auto executor = asio::get_associated_executor(handler);
    auto deliver = [executor, slot, handler = std::move(handler)](Result<HopAnswer> result) mutable {
      asio::post(executor, [slot, handler = std::move(handler), result = std::move(result)]() mutable {
        slot.clear();
        std::move(handler)(std::move(result));
      });
    };
    // Kept here too: a thread that cannot be started still delivers.
    struct Job {
      Work work;
      decltype(deliver) deliver;
    };
    auto job = std::make_shared<Job>(Job{std::move(pending), std::move(deliver)});
    auto started = WaitThreads::instance().run([job] { job->deliver(job->work()); });
    if (!started) job->deliver(failure(ErrorKind::Send, url, started.error().message()));
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<HopAnswer>)>(
      initiate, asio::use_awaitable, std::move(work));
  co_return co_await std::move(waiting);
}

class WinHttpHops final : public Hops {
 public:
  asio::awaitable<Result<HopAnswer>> send(const Request& request, bool redirected) override {
    auto cancellation = std::make_shared<Cancellation>();
    // The work keeps a request of its own: a runtime torn down mid-hop may
    // destroy the awaiting coroutine before the work ends.
    auto hop = on_wait_thread(cancellation, request.url, [cancellation, request, redirected] {
      return exchange_once(request, redirected, *cancellation);
    });
    co_return co_await std::move(hop);
  }
};

}  // namespace

Result<std::unique_ptr<Hops>> open_hops(const asio::any_io_executor&, const std::string&) {
  return std::make_unique<WinHttpHops>();
}

}  // namespace qm::httpclient
