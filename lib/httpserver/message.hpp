// The request and response model shared by HTTP/1.1 and HTTP/2: what a
// handler sees of a request and what it answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/report/report.hpp"
#include "lib/text/fields.hpp"

namespace qm::http {

// Names compare without regard to case; the fields keep their order.
using Headers = text::Headers;

// The failure of a body read whose client stopped sending before the end.
inline constexpr std::string_view BODY_STALLED = "the request body stopped arriving";

// Reads a request's body on demand, so a refused request's body is never read.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body; at most once per request. Fails with BODY_STALLED when
  // no byte of it arrives within the server's body_stall_time.
  virtual boost::asio::awaitable<Result<std::string>> read_all() = 0;
};

struct Request {
  std::string method;
  // The request target as received (HTTP/2: the :path pseudo-header).
  std::string target;
  // The authority of the request target: HTTP/2's :authority, or that of an
  // absolute-form HTTP/1.1 target; empty when there is none.
  std::string authority;
  Headers headers;
  std::shared_ptr<BodyReader> body;

  // The path of the target, without query; empty for "*" and the like.
  std::string_view path() const;
  // The whole body (empty when the request carries none).
  boost::asio::awaitable<Result<std::string>> read_body();
};

// One piece of a streamed body. `last`: nothing follows, so the end of the
// body can go out in the same write.
struct BodyChunk {
  std::string bytes;
  bool last = false;
};

// A streamed body: every call yields the next chunk, nothing at the end.
// When the peer goes away or the connection must close, the server cancels
// the pending call through asio's cancellation, and calls it no more.
using BodyStream = std::function<boost::asio::awaitable<std::optional<BodyChunk>>()>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is streamed from here and `body` is ignored.
  BodyStream stream;

  static Response empty(int status) {
    Response r;
    r.status = status;
    return r;
  }
  // A plain-text body, with or without a Content-Type header.
  static Response text(int status, std::string body, bool with_content_type = false);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace qm::http
