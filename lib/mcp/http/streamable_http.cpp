/*
 * Serves MCP over HTTP. Each request is routed by method and checked for Accept, Content-Type,
 * session id and protocol version, then either refused with a plain-text status or answered with a
 * server-sent-event stream. A POST without a session id must be an initialize request: it creates
 * a session in the shared SessionTable on the connection's executor and returns the new id in
 * Mcp-Session-Id. Later POSTs hand requests to their session and stream back the answer, while
 * notifications and client answers get 202. GET opens or resumes a standalone stream, and DELETE
 * closes a session.
 */
#include "lib/mcp/http/streamable_http.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <ranges>

#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/runtime/event.hpp"

namespace qm::mcp {

namespace asio = boost::asio;
using HttpRequest = http::Request;
using HttpResponse = http::Response;

namespace {

constexpr std::string_view LOG_TARGET = "mcp::streamable_http";

// A plain-text refusal without a Content-Type header.
HttpResponse plain(int status, std::string body) { return HttpResponse::text(status, std::move(body)); }

// Logs the failure and answers 500 with the same wording. For example, when "sending message to
// session" with error "x" gives the body "Encounter an error when sending message to session: x".
HttpResponse internal_error(std::string_view when, std::string_view error) {
  QM_LOG(error, LOG_TARGET, fmt::format("Internal server error when {}: {}", when, error));
  return plain(500, fmt::format("Encounter an error when {}: {}", when, error));
}

// False when the header is absent. Otherwise it is a plain substring test, so any value that
// contains the needle anywhere, parameters and all, matches.
bool contains(std::optional<std::string_view> value, std::string_view needle) {
  return value && value->find(needle) != std::string_view::npos;
}

// Clients of the newest protocol expect a priming event; older ones may
// take an event without data for a broken message.
bool wants_priming(std::optional<std::string_view> protocol_version) {
  // A lexicographic string comparison: a version that sorts at or after LATEST_PROTOCOL_VERSION
  // gets priming, and an absent version never does.
  return protocol_version && *protocol_version >= LATEST_PROTOCOL_VERSION;
}

// Reads params.protocolVersion of an initialize request. Absent params, a missing member or a
// non-string value all give nullopt, and so no priming. The view points into the request, so it
// must be used before the message is moved.
std::optional<std::string_view> requested_version(const mcp::Request& initialize) {
  const json::Value* v = initialize.params ? initialize.params->find("protocolVersion") : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

// Reads one event stream for one HTTP answer: the reconnection hint, then
// the events from `next` on, keep-alives while idle, the end when the
// stream finishes, the shutdown token fires or the peer goes away.
struct SseReader {
  std::shared_ptr<EventStream> stream;
  // Index of the next event to take. After each take it is set to the position the stream reports.
  std::size_t next = 0;
  std::chrono::milliseconds keep_alive;
  std::chrono::milliseconds retry;
  // How long the opener waits for a first event; zero: not at all.
  std::chrono::milliseconds first_event_wait{0};
  runtime::CancellationToken token;
  // False until the first call, which sends the opener before any event.
  bool opened = false;
  bool drained = false;  // the last chunk given ended the stream
  // Made lazily on the first call, because the executor is known only inside the coroutine. It is
  // notified by shutdown through on_shutdown and handed to take so the stream can wake the reader.
  std::shared_ptr<runtime::Event> wake;
  runtime::CancellationToken::Registration on_shutdown;
  // The session of an initialize whose answer, and so whose session id, the
  // client may never see: it ends when the answer is not given out, so
  // that streams reset at once leave no session behind.
  std::weak_ptr<HttpSession> ends_unless_answered;

  // Not copyable: the destructor acts on ends_unless_answered, so a destroyed copy would close the
  // session while the original was still streaming.
  SseReader() = default;
  SseReader(const SseReader&) = delete;
  SseReader& operator=(const SseReader&) = delete;
  // Runs whenever the response drops its stream callback. Only a reader whose last chunk ended the
  // stream leaves the session open; an expired weak pointer does nothing.
  ~SseReader() {
    if (drained) return;
    if (auto session = ends_unless_answered.lock()) session->close();
  }

  // Produces the next body chunk, where nullopt ends the body. The first call sends the opener
  // together with whatever is ready. Later calls take new events, wait on `wake` up to keep_alive
  // when there are none, and send a keep-alive comment when the wait times out.
  asio::awaitable<std::optional<http::BodyChunk>> next_chunk() {
    if (token.is_cancelled()) co_return std::nullopt;
    if (!wake) {
      // Made on the strand of the connection that reads this stream, where
      // it is waited on.
      wake = runtime::Event::make(co_await asio::this_coro::executor);
      on_shutdown = token.on_cancel([weak = std::weak_ptr(wake)] {
        if (auto e = weak.lock()) e->notify();
      });
    }
    if (!opened) {
      opened = true;
      std::string opener;
      // The priming event stands for index 0 and carries an empty data line, so taking then starts
      // at 1. For example, stream number 7 with retry 3000 gives "id: 7/0\nretry: 3000\ndata:
      // \n\n".
      if (stream->primed() && next == 0) {
        next = 1;
        opener = fmt::format("id: {}/0\nretry: {}\ndata: \n\n", stream->number(), retry.count());
      } else {
        opener = fmt::format("retry: {}\n\n", retry.count());
      }
      // Events already there go out with the opener, in one write; an
      // answer that is on its way is waited for a little, so that the
      // header, the opener and the answer leave together.
      auto taken = stream->take(next, first_event_wait.count() > 0 ? wake : nullptr);
      // Waits at most first_event_wait, then takes once more with no waker. A cancelled wait ends
      // the body before even the opener is sent.
      if (taken.text.empty() && !taken.finished && first_event_wait.count() > 0) {
        (void)co_await wake->wait_for(first_event_wait);
        // wait_for only tells woken from timed out, so the connection's cancellation is read
        // separately after each wait.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
        taken = stream->take(next, nullptr);
      }
      next = taken.next;
      // If the stream already finished, the opener chunk is the last one. Setting drained also
      // keeps the destructor from closing the session.
      drained = taken.finished;
      co_return http::BodyChunk{opener + taken.text, drained};
    }
    // Each pass sends any new text at once and ends the body when take reports done with nothing
    // new. Otherwise it waits, rechecking shutdown at the top.
    for (;;) {
      if (token.is_cancelled()) co_return std::nullopt;
      auto taken = stream->take(next, wake);
      next = taken.next;
      if (!taken.text.empty()) {
        drained = taken.finished;
        co_return http::BodyChunk{std::move(taken.text), drained};
      }
      if (taken.done) co_return std::nullopt;
      const bool woken = co_await wake->wait_for(keep_alive);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
      // Lines starting with a colon are SSE comments: clients ignore them, but they keep an idle
      // connection carrying bytes.
      if (!woken) co_return http::BodyChunk{": keep-alive\n\n"};
    }
  }
};

// One instance is shared by every request through the handler lambda. All its request methods are
// const, so after setup it is only read.
struct Service {
  HandlerFactory factory;
  std::shared_ptr<SessionTable> sessions;
  StreamableHttpConfig config;

  // `answer`: the stream carries the answer to a request just handed over.
  HttpResponse event_stream(std::shared_ptr<EventStream> stream, std::size_t from, bool answer = false,
                            const std::shared_ptr<HttpSession>& ends_unless_answered = nullptr) const {
    // The reader lives inside the response's stream callback, so it lasts exactly as long as the
    // body. Its destructor then settles the fate of an unanswered initialize session.
    auto reader = std::make_shared<SseReader>();
    // Only answer streams wait for their first event; GET and resume streams open at once.
    if (answer) reader->first_event_wait = config.first_answer_wait;
    reader->ends_unless_answered = ends_unless_answered;
    reader->stream = std::move(stream);
    reader->next = from;
    reader->keep_alive = config.keep_alive;
    reader->retry = config.retry;
    reader->token = config.cancellation;
    HttpResponse res;
    res.status = 200;
    res.headers.add("Content-Type", "text/event-stream");
    res.headers.add("Cache-Control", "no-cache");
    res.stream = [reader]() { return reader->next_chunk(); };
    return res;
  }

  // A missing header passes unchecked. A header with non-visible characters, or one not in
  // KNOWN_PROTOCOL_VERSIONS, is refused with 400.
  static std::optional<HttpResponse> check_protocol_version(const HttpRequest& req) {
    auto version = req.headers.first("mcp-protocol-version");
    if (!version) return std::nullopt;
    if (!text::is_visible_ascii(*version))
      return plain(400, "Bad Request: Invalid MCP-Protocol-Version header encoding");
    if (std::ranges::find(KNOWN_PROTOCOL_VERSIONS, *version) == std::end(KNOWN_PROTOCOL_VERSIONS))
      return plain(400, fmt::format("Bad Request: Unsupported MCP-Protocol-Version: {}", *version));
    return std::nullopt;
  }

  asio::awaitable<HttpResponse> handle(HttpRequest& req) const {
    if (req.method == "GET") co_return get(req);
    if (req.method == "POST") {
      auto posting = post(req);
      co_return co_await std::move(posting);
    }
    if (req.method == "DELETE") co_return remove(req);
    HttpResponse res = plain(405, "Method Not Allowed");
    res.headers.add("Allow", "GET, POST, DELETE");
    co_return res;
  }

  // Checks run in this order: Accept (406), missing id (400), unknown session (404), then protocol
  // version (400).
  HttpResponse get(const HttpRequest& req) const {
    if (!contains(req.headers.first_text("accept"), "text/event-stream"))
      return plain(406, "Not Acceptable: Client must accept text/event-stream");
    auto id = req.headers.first_text("mcp-session-id");
    if (!id) return plain(400, "Bad Request: Session ID is required");
    auto session = sessions->find(*id);
    if (!session) return plain(404, "Not Found: Session not found");
    if (auto refused = check_protocol_version(req)) return std::move(*refused);
    // A failed resume still answers 200, with an already finished empty stream, so the client sees
    // an ordinary end rather than an HTTP error.
    if (auto last = req.headers.first_text("last-event-id")) {
      auto point = session->resume(*last);
      if (!point) {
        QM_LOG(warn, LOG_TARGET, fmt::format("Resume failed ({}), returning empty stream", point.error()));
        auto empty = std::make_shared<EventStream>(0, false);
        empty->finish();
        return event_stream(std::move(empty), 0);
      }
      return event_stream(std::move(point->stream), point->from);
    }
    // Here priming follows the version header, whereas for initialize it follows the version named
    // in the body.
    bool primed = wants_priming(req.headers.first_text("mcp-protocol-version"));
    return event_stream(session->open_standalone(primed), 0);
  }

  asio::awaitable<HttpResponse> post(HttpRequest& req) const {
    auto accept = req.headers.first_text("accept");
    // Both media types must appear in Accept. Content-Type need only start with application/json,
    // so a charset parameter passes.
    if (!contains(accept, "application/json") || !contains(accept, "text/event-stream"))
      co_return plain(406, "Not Acceptable: Client must accept both application/json and text/event-stream");
    auto content_type = req.headers.first_text("content-type");
    if (!content_type || !content_type->starts_with("application/json"))
      co_return plain(415, "Unsupported Media Type: Content-Type must be application/json");
    auto body = co_await req.read_body();
    if (!body) co_return plain(500, fmt::format("Failed to read request body: {}", body.error().message()));
    auto message = parse_message(*body);
    // A body that is not valid JSON or not a JSON-RPC message is refused with 415, carrying the
    // parse description.
    if (!message) co_return plain(415, fmt::format("fail to deserialize request body {}", message.error()));
    bool is_request = std::holds_alternative<mcp::Request>(*message);

    if (auto id = req.headers.first_text("mcp-session-id")) {
      auto session = sessions->find(*id);
      if (!session) co_return plain(404, "Not Found: Session not found");
      if (auto refused = check_protocol_version(req)) co_return std::move(*refused);
      // Notifications and answers from the client are handed over, and 202 goes out only once the
      // session has taken them.
      if (!is_request) {
        auto handing = session->send_message(std::move(*message));
        auto handed = co_await std::move(handing);
        if (!handed) co_return internal_error("sending message to session", handed.error().message());
        co_return HttpResponse::empty(202);
      }
      bool primed = wants_priming(req.headers.first_text("mcp-protocol-version"));
      auto handing = session->send_request(std::move(*message), primed);
      auto stream = co_await std::move(handing);
      if (!stream) co_return internal_error("sending request to session", stream.error().message());
      co_return event_stream(std::move(*stream), 0, true);
    }

    // Without a session id only an initialize request is accepted. Anything else, a notification
    // included, gets 422.
    auto* request = std::get_if<mcp::Request>(&*message);
    if (!request || request->method != "initialize")
      co_return plain(422, fmt::format("Unexpected message, expect {}", "initialize request"));
    bool primed = wants_priming(requested_version(*request));
    // The session's worker is started on this coroutine's executor, which is the executor of the
    // connection that asked.
    auto here = co_await asio::this_coro::executor;
    auto session = sessions->create(factory(), std::move(here));
    auto handing = session->send_request(std::move(*message), primed);
    auto stream = co_await std::move(handing);
    if (!stream) co_return internal_error("sending initialize request to session", stream.error().message());
    // The session goes to the reader as ends_unless_answered. If the answer carrying the new id
    // never reaches the client, the session is closed when the reader is dropped.
    HttpResponse res = event_stream(std::move(*stream), 0, true, session);
    res.headers.add("Mcp-Session-Id", session->id());
    co_return res;
  }

  // Closing is not checked against the table: DELETE answers 202 whether or not the session
  // existed.
  HttpResponse remove(const HttpRequest& req) const {
    auto id = req.headers.first_text("mcp-session-id");
    if (!id) return plain(400, "Bad Request: Session ID is required");
    if (auto refused = check_protocol_version(req)) return std::move(*refused);
    sessions->close(*id);
    return HttpResponse::empty(202);
  }
};

}  // namespace

// A single Service is captured by shared_ptr, so every copy of the returned handler shares one
// factory, table and config.
http::Handler streamable_http_service(HandlerFactory factory, std::shared_ptr<SessionTable> sessions,
                                      StreamableHttpConfig config) {
  auto service = std::make_shared<Service>();
  service->factory = std::move(factory);
  service->sessions = std::move(sessions);
  service->config = std::move(config);
  return [service](HttpRequest& req) { return service->handle(req); };
}

}  // namespace qm::mcp
