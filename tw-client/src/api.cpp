// KeyInfo::get_api: the forge client of one tool call.
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "build_info.hpp"
#include "lib/dirs/file_lock.hpp"
#include "lib/forgejo/client.hpp"
#include "lib/forgejo/token.hpp"
#include "lib/runtime/event.hpp"
#include "lib/runtime/must_finish.hpp"
#include "lib/runtime/runtime.hpp"
#include "tw-client/src/keys.hpp"
#include "tw-client/src/url_resolve.hpp"

namespace qm::tw {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Outcome = Result<LoginInfo>;

// One refresh of one login (keys.json path and host key) under way in this
// process. The calls that find the login expired meanwhile wait for its
// outcome instead of spending the refresh token again; it is forgotten once
// the store has been saved.
class Flight {
 public:
  using Key = std::pair<fs::path, std::string>;

  // The flight for `key`, and whether the caller started it (and must run it).
  static std::pair<std::shared_ptr<Flight>, bool> join(Key key) {
    std::lock_guard lock(registry_mutex());
    auto& flights = registry();
    if (auto found = flights.find(key); found != flights.end()) return {found->second, false};
    auto flight = std::make_shared<Flight>(key);
    flights.emplace(std::move(key), flight);
    return {flight, true};
  }

  explicit Flight(Key key) : key_(std::move(key)) {}

  // Takes the flight out of the registry and resumes every waiter with
  // `outcome`; later waiters get it at once. Only the first outcome counts.
  void finish(const Outcome& outcome) {
    std::vector<std::shared_ptr<runtime::Event>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_.emplace(outcome);
      waiters.swap(waiters_);
    }
    {
      std::lock_guard lock(registry_mutex());
      registry().erase(key_);
    }
    for (auto& w : waiters) w->notify();
  }

  // The outcome. An abandoned waiter ends at once with operation_aborted
  // (thrown, as by any cancelled wait); the refresh goes on.
  asio::awaitable<Outcome> wait() {
    auto woken = runtime::Event::make(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (outcome_) co_return *outcome_;
      waiters_.push_back(woken);
    }
    auto waiting = woken->wait();
    if (!co_await std::move(waiting)) throw boost::system::system_error(asio::error::operation_aborted);
    std::lock_guard lock(mutex_);
    co_return *outcome_;
  }

 private:
  static std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<Key, std::shared_ptr<Flight>>& registry() {
    static auto* flights = new std::map<Key, std::shared_ptr<Flight>>();  // never freed: used to the end
    return *flights;
  }

  Key key_;
  std::mutex mutex_;
  std::optional<Outcome> outcome_;
  std::vector<std::shared_ptr<runtime::Event>> waiters_;
};

// A login keys.json holds now that can be used in place of `spent`: another
// than the one this call found, and not expired.
std::optional<LoginInfo> newer_login(const Result<std::optional<LoginInfo>>& stored, const LoginInfo& spent) {
  if (!stored || !*stored || **stored == spent || (*stored)->expired()) return std::nullopt;
  return **stored;
}

// Refreshes the expired login and saves it; the login to use. Before the
// refresh token is sent: a store that could not be replaced would lose the
// forge's new tokens, so that is checked first; and keys.json is read again,
// for another process may have saved a newer login meanwhile: it is used as
// it is, or refreshed in place of the one this call found when it has
// expired too.
asio::awaitable<Outcome> refresh_login(LoginInfo login, url::Url base, fs::path file, std::string host) {
  auto checking = runtime::spawn_blocking([file, host]() -> Result<Result<std::optional<LoginInfo>>> {
    QM_TRY_VOID(dirs::check_replaceable(file));
    return KeyInfo::stored_login(file, host);
  });
  QM_CO_TRY(auto stored, co_await std::move(checking));
  if (auto newer = newer_login(stored, login)) co_return std::move(*newer);
  if (stored && *stored) login = std::move(**stored);
  const LoginInfo sent = login;

  std::string refusal;
  auto refresh = login.refresh(base, &refusal);
  auto refreshed = co_await std::move(refresh);
  if (!refreshed) {
    // Refused: another process may have spent the token and saved its
    // answer.
    if (refusal != forgejo::INVALID_GRANT) co_return fail(std::move(refreshed.error()));
    auto rereading = runtime::spawn_blocking([file, host] { return KeyInfo::stored_login(file, host); });
    auto again = co_await std::move(rereading);
    if (auto newer = newer_login(again, sent)) co_return std::move(*newer);
    co_return fail(std::move(refreshed.error()));
  }
  if (!*refreshed) co_return login;
  // Nothing is saved that no client can be built with.
  QM_CO_TRY_VOID(forgejo::Client::build(base, login.token(), build::CLIENT_USER_AGENT));
  auto saving = runtime::spawn_blocking([file, host, login] { return KeyInfo::save_login_to(file, host, login); });
  QM_CO_TRY_VOID(co_await std::move(saving));
  co_return login;
}

// The refresh and its save, and the hand-over of their outcome to the calls
// waiting for them.
asio::awaitable<Result<void>> refresh_and_save(std::shared_ptr<Flight> flight, LoginInfo login, url::Url base,
                                               fs::path file, std::string host) {
  std::exception_ptr thrown;
  std::optional<Outcome> outcome;
  try {
    auto work = refresh_login(std::move(login), std::move(base), std::move(file), std::move(host));
    outcome.emplace(co_await std::move(work));
  } catch (...) {
    thrown = std::current_exception();
    outcome.emplace(fail("background task failed"));
  }
  flight->finish(*outcome);
  if (thrown) std::rethrow_exception(thrown);
  if (!*outcome) co_return fail(std::move(outcome->error()));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<forgejo::Client>> KeyInfo::get_api(const url::Url& base) {
  LoginInfo* login = get_login(base);
  if (!login) co_return forgejo::Client::build(base, std::nullopt, build::CLIENT_USER_AGENT);
  if (login->expired()) {
    QM_CO_TRY(auto keys_file, file());
    std::string host(host_name(base));
    auto [flight, first] = Flight::join({keys_file, host});
    if (first) {
      // Not cut short when the call is abandoned: once the refresh token has
      // been sent, the forge may have replaced it, and only the saved answer
      // keeps the login usable.
      auto task = refresh_and_save(flight, *login, base, keys_file, host);
      auto refreshing = runtime::must_finish().spawn(co_await asio::this_coro::executor, std::move(task));
      // A refresh refused because the process is ending never runs: its
      // flight still ends, so that no other call waits for it.
      struct EndFlight {
        std::shared_ptr<Flight> flight;
        ~EndFlight() { flight->finish(fail("the refresh was not started: the program is exiting")); }
      } end_flight{flight};
      QM_CO_TRY_VOID(co_await std::move(refreshing));
    }
    auto waiting = flight->wait();
    auto outcome = co_await std::move(waiting);
    QM_CO_TRY(*login, std::move(outcome));
  }
  co_return forgejo::Client::build(base, login->token(), build::CLIENT_USER_AGENT);
}

}  // namespace qm::tw
