/*
 * Builds the routing pipeline: nested routes are tried in the order added by prefix match, and
 * middleware wraps the whole dispatcher.
 */
#include "lib/httpserver/router.hpp"

#include <memory>

namespace qm::http {

bool path_is_under(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  // The boundary check keeps "/apiary" out of "/api": the next character must be '/', or there
  // must be none.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

Handler layered(Handler service, Middleware middleware) {
  return [mw = std::move(middleware), next = std::move(service)](Request& req) -> boost::asio::awaitable<Response> {
    co_return co_await mw(req, next);
  };
}

Router& Router::nest(std::string prefix, Handler service) {
  routes_.emplace_back(std::move(prefix), std::move(service));
  return *this;
}

Router& Router::layer(Middleware middleware) {
  layers_.push_back(std::move(middleware));
  return *this;
}

Handler Router::into_handler() && {
  // The routes are frozen in a shared vector, so every copy of the handler sees one list.
  auto routes = std::make_shared<const std::vector<std::pair<std::string, Handler>>>(std::move(routes_));
  Handler app = [routes](Request& req) -> boost::asio::awaitable<Response> {
    std::string_view path = req.path();
    for (const auto& [prefix, service] : *routes) {
      if (path_is_under(path, prefix)) co_return co_await service(req);
    }
    co_return Response::empty(404);
  };
  // Each layer wraps the handler built so far, so the last one laid is outermost and runs first.
  for (auto& mw : layers_) app = layered(std::move(app), std::move(mw));
  return app;
}

}  // namespace qm::http
