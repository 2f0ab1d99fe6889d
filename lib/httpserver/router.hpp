// A router with services nested at path prefixes, a not-found answer for
// every other path, and middleware laid over all of it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/httpserver/message.hpp"

namespace qm::http {

// Request middleware: answers the request itself or hands it to `next`.
// Shared state is whatever the function holds.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// True when `path` is `prefix`, `prefix` followed by "/", or a path below it.
bool path_is_under(std::string_view path, std::string_view prefix);

// `service` with `middleware` laid over it: for a middleware that belongs
// to one route rather than to all of them.
Handler layered(Handler service, Middleware middleware);

class Router {
 public:
  // Routes `prefix` (no trailing "/"), the same with a trailing "/" and
  // every path below it to `service`.
  Router& nest(std::string prefix, Handler service);
  // Lays `middleware` over every route, the not-found answer included; the
  // last one laid runs first.
  Router& layer(Middleware middleware);
  // The whole pipeline as one handler. Unrouted paths get 404, empty body.
  Handler into_handler() &&;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<Middleware> layers_;
};

}  // namespace qm::http
