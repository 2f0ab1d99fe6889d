// The tw client's credential store, keys.json: the logins filed by host key,
// the aliases and the default ssh hosts, read and written in the exact
// format the tw client shares with this program.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "lib/report/report.hpp"
#include "lib/time/time.hpp"
#include "lib/url/url.hpp"

namespace qm::forgejo {
class Client;
}

namespace qm::tw {

// One stored login: a tagged union written with "type" "Application" or
// "OAuth".
class LoginInfo {
 public:
  struct Application {
    std::string name;
    std::string token;
    friend bool operator==(const Application&, const Application&) = default;
  };
  struct OAuth {
    std::string name;
    std::string token;
    std::string refresh_token;
    // When `token` stops being valid.
    time::OffsetDateTime expires_at;
    friend bool operator==(const OAuth& a, const OAuth& b) {
      return a.name == b.name && a.token == b.token && a.refresh_token == b.refresh_token &&
             a.expires_at.same_fields(b.expires_at);
    }
  };

  LoginInfo(Application a) : value_(std::move(a)) {}
  LoginInfo(OAuth o) : value_(std::move(o)) {}

  const std::string& name() const {
    return std::visit([](const auto& v) -> const std::string& { return v.name; }, value_);
  }
  // The token that authorizes forge requests.
  const std::string& token() const {
    return std::visit([](const auto& v) -> const std::string& { return v.token; }, value_);
  }

  const OAuth* as_oauth() const { return std::get_if<OAuth>(&value_); }
  OAuth* as_oauth() { return std::get_if<OAuth>(&value_); }
  const Application* as_application() const { return std::get_if<Application>(&value_); }

  std::variant<Application, OAuth>& value() { return value_; }
  const std::variant<Application, OAuth>& value() const { return value_; }

  // An OAuth login whose `expires_at` has been reached.
  bool expired() const;

  // Exchanges an expired OAuth login's refresh token at the forge and writes
  // the new tokens into this login; whether it did. Never writes a file.
  // `refusal`, when given, receives the "error" of a token answer that
  // refused the grant; it must outlive the refresh.
  boost::asio::awaitable<Result<bool>> refresh(const url::Url& base, std::string* refusal = nullptr);

  friend bool operator==(const LoginInfo&, const LoginInfo&) = default;

 private:
  std::variant<Application, OAuth> value_;
};

// Ordered by the keys' bytes.
using LoginMap = std::map<std::string, LoginInfo, std::less<>>;
using AliasMap = std::map<std::string, std::string, std::less<>>;
using TextSet = std::set<std::string, std::less<>>;

// The most keys.json may hold; a store of 100 logins is some 34 KB.
inline constexpr std::size_t MAX_STORE_BYTES = std::size_t{4} << 20;

// How long a save waits for another process's save of the same keys.json.
inline constexpr std::chrono::milliseconds STORE_LOCK_PATIENCE{10'000};

// The whole store. A plain value: each tool call loads its own.
struct KeyInfo {
  LoginMap hosts;  // host key -> login
  AliasMap aliases;
  TextSet default_ssh;

  // keys.json in the tw client's data folder, read on the blocking pool. A
  // missing file writes "keys file not found, creating" to standard error and
  // gives the empty store.
  static boost::asio::awaitable<Result<KeyInfo>> load();
  // Replaces keys.json with this store, atomically: a concurrent reader or an
  // abandoned call never sees a partial file. Mode 0600 when new.
  boost::asio::awaitable<Result<void>> save() const;

  // The synchronous cores of load and save, for a given file.
  static Result<KeyInfo> load_from(const std::filesystem::path& path);
  Result<void> save_to(const std::filesystem::path& path) const;

  // keys.json in the tw client's data folder.
  static Result<std::filesystem::path> file();
  // The login keys.json at `path` holds now under `host`; none when there is
  // none. Fails as load_from does, but writes no notice.
  static Result<std::optional<LoginInfo>> stored_login(const std::filesystem::path& path, std::string_view host);
  // Writes `login` under `host` into keys.json at `path` and leaves the rest
  // as the file holds it now, so that a save of another process in between
  // is kept. Under the lock of the sibling "keys.json.lock" from the read to
  // the rename; the tw client takes none and is not held back. A file that
  // is gone is not created again (the I/O error of a missing file), and one
  // that no longer reads as a store is left as it is (the reader's failure).
  static Result<void> save_login_to(const std::filesystem::path& path, std::string_view host, const LoginInfo& login);

  // The login filed under the URL's host key, compared byte for byte.
  const LoginInfo* get_login(const url::Url& url) const;
  LoginInfo* get_login(const url::Url& url);

  // The URL with its host and port replaced by the alias filed under its
  // host key (path included); unchanged without one. Fails with the URL
  // parser's error when the alias does not form a URL. Defined in aliases.cpp.
  std::expected<url::Url, url::ParseError> deref_alias(url::Url url) const;

  // The forge client for `base`: anonymous without a login, else with the
  // login's token, refreshed first when it has expired (the store is saved
  // after a refresh). A refresh under way is finished and saved even when
  // the awaiting call is abandoned.
  boost::asio::awaitable<Result<forgejo::Client>> get_api(const url::Url& base);

  friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
};

// The store reader: the file's bytes to a store, or the one failure message
// with its line and column.
Result<KeyInfo> read_store(std::string_view bytes);
// The store writer: the canonical document, two-space indented, no final
// line feed.
std::string write_store(const KeyInfo& store);

}  // namespace qm::tw
