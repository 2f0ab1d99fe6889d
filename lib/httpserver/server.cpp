/*
 * Binds a TCP listener and serves it until a shutdown awaitable completes. Binding opens the
 * acceptor on a strand, sets exclusive address use and, for IPv6, v6-only, then binds and listens.
 * The accept loop runs on that strand, turns each accepted socket into a connection on its own
 * executor and registers it in a ConnectionSet. When shutdown completes, stop_on closes the
 * acceptor, wakes a paused loop and tells every connection to shut down. The loop then waits until
 * each connection's run has ended before serve returns.
 */
#include "lib/httpserver/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>

#include "lib/httpserver/connection.hpp"
#include "lib/httpserver/net_error.hpp"
#include "lib/log/log.hpp"
#include "lib/runtime/event.hpp"
#include "lib/sys/sys.hpp"

namespace qm::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint to_endpoint(const SocketAddr& addr) {
  if (!addr.v6) {
    // IPv4 uses only the first four bytes of addr.ip.
    asio::ip::address_v4::bytes_type b{addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]};
    return {asio::ip::address_v4(b), addr.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(addr.ip.begin(), addr.ip.end(), b.begin());
  return {asio::ip::address_v6(b, addr.scope_id), addr.port};
}

// The option that keeps a second listener off a bound port, whichever the
// system names it by.
struct ExclusiveAddress {
  // These four members are what asio's settable-socket-option interface asks for, so the acceptor
  // can set this option like a built-in one.
  sys::SocketOption option = sys::exclusive_address_option();
  int value = 1;
  template <class Protocol>
  int level(const Protocol&) const {
    return option.level;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return option.name;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &value;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value;
  }
};

// Errors that concern only the one connection being accepted.
bool is_connection_error(const boost::system::error_code& ec) {
  // These are retried at once, without logging or pausing.
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

}  // namespace

struct Listener::Impl {
  Impl(asio::any_io_executor ex, ConnectionExecutor chooser)
      : io(ex), place(std::move(chooser)), acceptor(asio::make_strand(ex)) {}
  // Without a chooser, each connection gets a fresh strand on the I/O executor.
  asio::any_io_executor connection_executor() const { return place ? place() : asio::make_strand(io); }
  asio::any_io_executor io;
  ConnectionExecutor place;
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

Result<Listener> Listener::bind(asio::any_io_executor executor, const SocketAddr& addr, ConnectionExecutor place) {
  auto impl = std::make_unique<Impl>(executor, std::move(place));
  auto endpoint = to_endpoint(addr);
  boost::system::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  // Options are set before bind; v6_only keeps an IPv6 listener from also taking IPv4 traffic.
  if (!ec) impl->acceptor.set_option(ExclusiveAddress{}, ec);
  if (!ec && addr.v6) impl->acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // The first failing step skips the rest, and its error text is returned.
  if (ec) return fail(error_text(ec));
  return Listener(std::move(impl));
}

std::uint16_t Listener::local_port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // Gives 0 when the local endpoint cannot be read.
  return ec ? 0 : ep.port();
}

// The open connections, so that shutdown can reach each and wait for all.
class ConnectionSet {
 public:
  explicit ConnectionSet(asio::any_io_executor ex) : all_closed_(runtime::Event::make(std::move(ex))) {}

  // Registers a connection under the id that removes it; once shutdown has
  // begun, the connection gets begin_shutdown at once.
  std::uint64_t add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(m_);
    // Ids only grow, so a removed id is never handed out again.
    auto id = next_++;
    open_.emplace(id, c);
    // A connection registered after shutdown began would otherwise never be told.
    if (shutting_down_) c->begin_shutdown();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(m_);
    open_.erase(id);
    // The event fires only during shutdown, when the last connection leaves.
    if (shutting_down_ && open_.empty()) all_closed_->notify();
  }

  void begin_shutdown() {
    std::lock_guard lock(m_);
    shutting_down_ = true;
    // The set holds weak pointers, so it keeps no connection alive; one that has expired is
    // skipped.
    for (auto& [id, weak] : open_) {
      if (auto c = weak.lock()) c->begin_shutdown();
    }
  }

  // Completes once shutdown has begun and no connection is left. Runs on
  // the executor given at construction.
  asio::awaitable<void> wait_all_closed() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        // Checked under the lock, and again after each wake of the event.
        if (open_.empty()) co_return;
      }
      co_await all_closed_->wait();
    }
  }

 private:
  std::mutex m_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> open_;
  std::uint64_t next_ = 1;
  bool shutting_down_ = false;
  std::shared_ptr<runtime::Event> all_closed_;
};

namespace {

// Shared by stop_on and accept_loop, which both run on the acceptor's strand, so `stopping` needs
// no lock.
struct ServeState {
  Listener::Impl& listener;
  std::shared_ptr<const Handler> app;
  ServerLimits limits;
  std::string log_target;
  std::shared_ptr<ConnectionSet> conns;
  bool stopping = false;
  asio::steady_timer pause;
};

asio::awaitable<void> stop_on(std::shared_ptr<ServeState> state, asio::awaitable<void> shutdown) {
  co_await std::move(shutdown);
  state->stopping = true;
  boost::system::error_code ignored;
  // Closing the acceptor ends a pending async_accept with an error.
  state->listener.acceptor.close(ignored);
  // Wakes a loop that is pausing after an accept error.
  state->pause.cancel();
  state->conns->begin_shutdown();
}

// Runs on the acceptor's strand, like everything touching the acceptor.
asio::awaitable<Result<void>> accept_loop(std::shared_ptr<ServeState> state) {
  auto& acceptor = state->listener.acceptor;
  while (!state->stopping) {
    // The socket is made on the connection's executor, so its I/O runs there and not on the
    // acceptor's strand.
    tcp::socket socket(state->listener.connection_executor());
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Checked before the error, so the abort caused by closing is not logged.
    if (state->stopping) break;
    if (ec) {
      if (is_connection_error(ec)) continue;
      QM_LOG(error, state->log_target, "accept error: " + error_text(ec));
      // Any other accept error pauses the loop for one second before it tries again.
      state->pause.expires_after(std::chrono::seconds(1));
      co_await state->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A failure to set no-delay is ignored; the next accept overwrites ec.
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = make_connection(std::move(socket), state->app, state->limits);
    auto id = state->conns->add(conn);
    // The completion handler removes the connection however run ends, exception included, and
    // holds it alive until then.
    asio::co_spawn(conn->executor(), conn->run(),
                   [conns = state->conns, id, conn](std::exception_ptr) { conns->remove(id); });
  }
  // Returns only once every registered connection has been removed.
  co_await state->conns->wait_all_closed();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_on_strand(Listener listener, Handler app, asio::awaitable<void> shutdown,
                                              std::string log_target, ServerLimits limits) {
  // The acceptor was made on a strand in Impl, so its executor is that strand.
  auto strand = listener.impl().acceptor.get_executor();
  auto state = std::make_shared<ServeState>(
      ServeState{listener.impl(), std::make_shared<const Handler>(std::move(app)), limits, std::move(log_target),
                 std::make_shared<ConnectionSet>(strand), false, asio::steady_timer(strand)});
  // stop_on runs detached on the same strand, so its steps never interleave with those of
  // accept_loop.
  asio::co_spawn(strand, stop_on(state, std::move(shutdown)), asio::detached);
  auto accepting = accept_loop(state);
  co_return co_await std::move(accepting);
}

}  // namespace

asio::awaitable<Result<void>> serve(Listener listener, Handler app, asio::awaitable<void> shutdown,
                                    std::string log_target, ServerLimits limits) {
  auto strand = listener.impl().acceptor.get_executor();
  // serve moves onto the acceptor's strand, so serve_on_strand runs entirely there whichever
  // executor the caller awaits from.
  return asio::co_spawn(
      strand, serve_on_strand(std::move(listener), std::move(app), std::move(shutdown), std::move(log_target), limits),
      asio::use_awaitable);
}

}  // namespace qm::http
