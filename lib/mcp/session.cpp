/*
 * Runs one MCP server session over a Transport. run makes a strand and runs handshake_then_serve
 * on it. That coroutine answers pings and parse errors until an initialize request arrives, then
 * serves. Serving spawns a read loop that starts each request as its own task, tracked in
 * `pending` by serial. Meanwhile the serve loop sends everything queued in `outgoing` whenever
 * `wake` is notified. A cancelled request is marked abandoned and its signal emitted, and its
 * answer is then dropped. The session ends once input has ended and no live request remains, or at
 * once when a send fails.
 */
#include "lib/mcp/session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/runtime/event.hpp"

namespace qm::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "mcp";

using Strand = asio::strand<asio::any_io_executor>;

// The id is null because a message that could not be parsed has no readable id.
Message parse_error_answer() { return make_error(nullptr, {ErrorData::PARSE_ERROR, "Parse error", {}}); }

void log_parse_error(const Malformed& malformed) {
  QM_LOG(debug, LOG_TARGET, fmt::format("Parse error on incoming message: {}", malformed.description));
}

}  // namespace

// Everything a session shares with its request tasks. Touched only on the
// control strand `ctl`, where the request tasks run too: on a worker's own
// io_context the strand costs no thread hop, and an answer that needs no
// waiting goes out on the thread that read its request.
struct Session::State : std::enable_shared_from_this<Session::State> {
  // id_key is the written id, matched against notifications/cancelled; the signal cancels the
  // request's task.
  struct Pending {
    std::string id_key;
    std::shared_ptr<asio::cancellation_signal> signal;
    bool abandoned = false;
  };
  // route is the one the request arrived with, handed back to transport->send with the answer.
  struct Outgoing {
    Message message;
    std::uint64_t route;
  };

  State(std::shared_ptr<Transport> t, std::shared_ptr<ServerHandler> h, SessionOptions o)
      : transport(std::move(t)), handler(std::move(h)), options(o) {}

  std::shared_ptr<Transport> transport;
  std::shared_ptr<ServerHandler> handler;
  SessionOptions options;

  std::optional<Strand> ctl;
  std::shared_ptr<runtime::Event> wake;     // wakes the writer
  std::optional<asio::steady_timer> grace;  // the end of input's wait for requests in progress
  std::shared_ptr<const json::Value> client_info;
  std::map<std::uint64_t, Pending> pending;
  // Serials, not ids, key `pending`, so two requests sharing an id are tracked apart.
  std::uint64_t next_serial = 0;
  std::deque<Outgoing> outgoing;
  bool input_ended = false;
  // Set only when a write fails; it stops both the read loop and the delivery of answers.
  bool stopped = false;

  void notify() { wake->notify(); }

  void enqueue(Message message, std::uint64_t route) {
    outgoing.push_back({std::move(message), route});
    notify();
  }

  // Can be called more than once. An abandoned entry stays in `pending` until its task completes
  // and finish_request erases it.
  void abandon(Pending& p) {
    if (p.abandoned) return;
    p.abandoned = true;
    // Emitted on `ctl`, where the task's cancellation slot lives; posted, so
    // that the task is not resumed inside the caller's loop over `pending`.
    asio::post(*ctl, [signal = p.signal] { signal->emit(asio::cancellation_type::all); });
  }

  void abandon_all() {
    for (auto& [serial, p] : pending) abandon(p);
  }

  // Abandoned requests do not count, so the session may end while their tasks are still winding
  // down.
  bool live_requests() const {
    for (const auto& [serial, p] : pending)
      if (!p.abandoned) return true;
    return false;
  }

  static asio::awaitable<Result<void>> handshake_then_serve(std::shared_ptr<State> state);
  asio::awaitable<Result<void>> handshake();
  asio::awaitable<Result<void>> serve();
  asio::awaitable<void> read_loop();
  void dispatch(Incoming incoming);
  void start_request(Request request, std::uint64_t route);
  void finish_request(std::uint64_t serial, std::uint64_t route, RequestId id, std::exception_ptr failure,
                      Answer<std::string> answer);
  void on_notification(const Notification& notification);
};

// Before initialize, malformed input gets a parse error answer and ping gets an empty result. Any
// other message, a read error or the end of input ends the session with a failure.
asio::awaitable<Result<void>> Session::State::handshake() {
  for (;;) {
    Result<std::optional<Incoming>> read = co_await transport->receive();
    if (!read) {
      QM_LOG(error, LOG_TARGET, fmt::format("Error reading from stream: {}", read.error().message()));
      co_return fail("connection closed: initialize request");
    }
    if (!*read) co_return fail("connection closed: initialize request");
    Incoming& incoming = **read;
    if (auto* malformed = std::get_if<Malformed>(&incoming.item)) {
      log_parse_error(*malformed);
      (void)co_await transport->send(parse_error_answer(), incoming.route);
      continue;
    }
    Message& message = std::get<Message>(incoming.item);
    auto* request = std::get_if<Request>(&message);
    if (request && request->method == "ping" && params_fit("ping", request->params)) {
      Result<void> sent = co_await transport->send(make_response(request->id, "{}"), incoming.route);
      if (!sent)
        co_return fail(
            fmt::format("Send message error {}, when {}", sent.error().message(), "sending pre-init ping response"));
      continue;
    }
    if (!request || request->method != "initialize" || !params_fit("initialize", request->params))
      co_return fail(fmt::format("expect initialized request, but received: {}", describe(message)));

    // The client's initialize params are kept and shared with every later request's context.
    client_info = std::make_shared<const json::Value>(*request->params);
    const RequestContext ctx{request->id, request->method, client_info};
    InitializeResult result = handler->initialize(*request->params, ctx);
    // The negotiated version overrides whatever the handler put in its result.
    result.protocol_version =
        negotiate_protocol_version(request->params->as_object().at("protocolVersion").as_string());
    Result<void> sent =
        co_await transport->send(make_response(request->id, write_initialize_result(result)), incoming.route);
    if (!sent)
      co_return fail(
          fmt::format("Send message error {}, when {}", sent.error().message(), "sending initialize response"));
    co_return Result<void>{};
  }
}

void Session::State::on_notification(const Notification& notification) {
  if (notification.method == "notifications/initialized") {
    QM_LOG(info, LOG_TARGET, "client initialized");
    return;
  }
  // A cancellation without requestId is ignored. Otherwise it matches by written id, so 1 and "1"
  // differ, and every pending request with that id is abandoned.
  if (notification.method == "notifications/cancelled") {
    const json::Value* id = notification.params ? notification.params->find("requestId") : nullptr;
    if (id == nullptr) return;
    const std::string key = write_id(*id);
    for (auto& [serial, p] : pending)
      if (p.id_key == key) abandon(p);
  }
  // Other notifications need nothing of this server.
}

// The entry is added before spawning, so a cancellation that arrives before the task first runs
// can still find it.
void Session::State::start_request(Request request, std::uint64_t route) {
  const std::uint64_t serial = next_serial++;
  auto signal = std::make_shared<asio::cancellation_signal>();
  pending.emplace(serial, Pending{write_id(request.id), signal});

  RequestContext ctx{request.id, request.method, client_info};
  RequestId id = request.id;
  // The task takes `*handler` by reference. That stays valid: the task's
  // completion handler holds this State, which holds `handler`, and it is
  // destroyed only after the task's own frame.
  // The completion runs on `ctl` too, where co_spawn hands it over.
  asio::co_spawn(*ctl, handle_request(*handler, std::move(request), std::move(ctx)),
                 asio::bind_cancellation_slot(
                     signal->slot(), [self = shared_from_this(), serial, route, id = std::move(id), signal](
                                         std::exception_ptr failure, Answer<std::string> answer) mutable {
                       self->finish_request(serial, route, std::move(id), failure, std::move(answer));
                     }));
}

// Answers of abandoned requests, and any arriving after a write failure, are discarded. The notify
// still runs so serve can recheck whether the session may end. A thrown exception becomes an
// internal error, carrying what() when it derives from std::exception.
void Session::State::finish_request(std::uint64_t serial, std::uint64_t route, RequestId id, std::exception_ptr failure,
                                    Answer<std::string> answer) {
  const auto it = pending.find(serial);
  const bool abandoned = it == pending.end() || it->second.abandoned;
  if (it != pending.end()) pending.erase(it);
  if (abandoned || stopped) {
    notify();
    return;
  }
  if (failure) {
    std::string what = "request failed";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = fmt::format("request failed: {}", e.what());
    } catch (...) {
    }
    answer = std::unexpected(ErrorData::internal(std::move(what)));
  }
  if (answer) {
    enqueue(make_response(std::move(id), std::move(*answer)), route);
  } else {
    enqueue(make_error(std::move(id), std::move(answer.error())), route);
  }
}

void Session::State::dispatch(Incoming incoming) {
  if (auto* malformed = std::get_if<Malformed>(&incoming.item)) {
    log_parse_error(*malformed);
    enqueue(parse_error_answer(), incoming.route);
    return;
  }
  Message& message = std::get<Message>(incoming.item);
  if (auto* request = std::get_if<Request>(&message)) {
    start_request(std::move(*request), incoming.route);
  } else if (auto* notification = std::get_if<Notification>(&message)) {
    on_notification(*notification);
  }
  // This server sends no requests, so answers from the client are dropped.
}

// self keeps State alive for this detached coroutine. The loop exits on a read error, at end of
// input, or once stopped is set. After that, requests are abandoned at once, or, when
// finish_pending_on_close is set, live ones are given close_grace; duration::max means no limit.
asio::awaitable<void> Session::State::read_loop() {
  auto self = shared_from_this();
  while (!stopped) {
    // Starts as a failure, so a receive that throws still leaves a failure in `read`.
    Result<std::optional<Incoming>> read = fail("the transport failed");
    try {
      read = co_await transport->receive();
    } catch (const std::exception& e) {
      read = fail(e.what());  // a transport must not throw; end as on a read failure
    }
    if (!read) {
      QM_LOG(error, LOG_TARGET, fmt::format("Error reading from stream: {}", read.error().message()));
      break;
    }
    if (!*read || stopped) break;
    dispatch(std::move(**read));
  }
  input_ended = true;
  if (!options.finish_pending_on_close) {
    abandon_all();
  } else if (options.close_grace != asio::steady_timer::duration::max() && live_requests()) {
    grace->expires_after(options.close_grace);
    grace->async_wait([self](boost::system::error_code ec) {
      if (ec) return;  // the session ended first
      self->abandon_all();
      self->notify();
    });
  }
  // Lets serve see input_ended and finish if nothing is live.
  notify();
}

// read_loop runs on the same strand, so the two coroutines interleave only at co_await points and
// share State without locks.
asio::awaitable<Result<void>> Session::State::serve() {
  auto self = shared_from_this();
  asio::co_spawn(*ctl, read_loop(), asio::detached);
  for (;;) {
    while (!outgoing.empty()) {
      Outgoing next = std::move(outgoing.front());
      outgoing.pop_front();
      Result<void> sent = co_await transport->send(next.message, next.route);
      if (!sent) {
        QM_LOG(error, LOG_TARGET, fmt::format("Error writing to stream: {}", sent.error().message()));
        // Stopping makes the reader leave at its next check, abandons every request, and cancels
        // the grace timer, whose handler then gets an error code and does nothing.
        stopped = true;
        abandon_all();
        grace->cancel();
        co_return Result<void>{};
      }
    }
    // Finishes only after input has ended with no live request left. Abandoned tasks may still
    // complete later, and their answers are dropped.
    if (input_ended && !live_requests()) {
      grace->cancel();
      co_return Result<void>{};
    }
    // Woken by enqueue, finish_request, the end of read_loop and the grace timer.
    co_await wake->wait();
  }
}

Session::Session(std::shared_ptr<Transport> transport, std::shared_ptr<ServerHandler> handler, SessionOptions options)
    : state_(std::make_shared<State>(std::move(transport), std::move(handler), options)) {}

Session::~Session() = default;

asio::awaitable<Result<void>> Session::State::handshake_then_serve(std::shared_ptr<State> state) {
  Result<void> opened = co_await state->handshake();
  if (!opened) co_return opened;
  co_return co_await state->serve();
}

// The strand, wake event and grace timer are made here rather than in the constructor, so no State
// coroutine may run before run is awaited.
asio::awaitable<Result<void>> Session::run() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<State> state = state_;
  state->ctl.emplace(asio::make_strand(executor));
  state->wake = runtime::Event::make(*state->ctl);
  state->grace.emplace(*state->ctl);
  // Session state is touched only on its own strand.
  co_return co_await asio::co_spawn(*state->ctl, State::handshake_then_serve(state), asio::use_awaitable);
}

}  // namespace qm::mcp
