// A small HTTP/1.1 server on 127.0.0.1 for what the fake forge cannot show:
// how many connections the client opens, and connections that the server
// closes, cuts or holds. It runs on a thread and event loop of its own.
//
// The answer depends on the request's target:
//   /ok/...     200, the target as the body; the connection stays open
//   /close/...  the same answer, then the server closes the connection
//   /cut/...    headers for 100 bytes of body, 10 bytes, then closes
//   /part/...   headers for 100 bytes of body, 10 bytes, then waits
//   /stall/...  reads the request and never answers
//   /size/...   reads the request's body and answers with its length
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <istream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qm::test {

class LoopbackServer {
 public:
  struct Seen {
    int connection;  // 1 for the first connection accepted, and so on
    std::string target;
    std::string authorization;  // empty when none was sent
  };

  LoopbackServer() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& target) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), target);
  }
  int accepted() const { return accepted_.load(); }
  // Connections ended, by either side.
  int ended() const { return ended_.load(); }
  // Requests to /stall/... or /part/... now waiting.
  int waiting() const { return waiting_.load(); }
  std::vector<Seen> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket), ++accepted_), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket socket, int connection) {
    auto token = [](boost::system::error_code& ec) {
      return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    };
    boost::asio::streambuf buffer;
    for (;;) {
      boost::system::error_code ec;
      std::size_t size = co_await boost::asio::async_read_until(socket, buffer, "\r\n\r\n", token(ec));
      if (ec) break;
      std::string head(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + size);
      buffer.consume(size);
      Seen seen = parse(head, connection);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      const std::string& t = seen.target;
      if (t.starts_with("/size/")) {
        std::size_t length = content_length(head);
        if (buffer.size() < length) {
          co_await boost::asio::async_read(socket, buffer, boost::asio::transfer_exactly(length - buffer.size()),
                                           token(ec));
          if (ec) break;
        }
        buffer.consume(length);
        std::string count = std::to_string(length);
        std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", count.size(), count);
        co_await boost::asio::async_write(socket, boost::asio::buffer(answer), token(ec));
        if (ec) break;
        continue;
      }
      if (t.starts_with("/stall/") || t.starts_with("/part/")) {
        if (t.starts_with("/part/")) {
          co_await boost::asio::async_write(socket, boost::asio::buffer(std::string(CUT)), token(ec));
        }
        ++waiting_;
        char byte;
        co_await socket.async_read_some(boost::asio::buffer(&byte, 1), token(ec));  // until the client goes
        --waiting_;
        break;
      }
      std::string answer = t.starts_with("/cut/")
                               ? std::string(CUT)
                               : fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", t.size(), t);
      co_await boost::asio::async_write(socket, boost::asio::buffer(answer), token(ec));
      if (ec || t.starts_with("/cut/") || t.starts_with("/close/")) break;
    }
    ++ended_;
  }

  static Seen parse(const std::string& head, int connection) {
    Seen seen{connection, {}, {}};
    auto first_space = head.find(' ');
    seen.target = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
    if (auto at = head.find("\r\nAuthorization: "); at != std::string::npos) {
      at += 17;
      seen.authorization = head.substr(at, head.find("\r\n", at) - at);
    }
    return seen;
  }

  static std::size_t content_length(const std::string& head) {
    auto at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 18, head.find("\r\n", at + 18) - at - 18));
  }

  static constexpr const char* CUT = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0}, ended_{0}, waiting_{0};
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace qm::test
