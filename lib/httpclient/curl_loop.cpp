#include "lib/httpclient/curl_loop.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

namespace qm::httpclient {

namespace asio = boost::asio;

namespace {

// Kept connections per loop: enough for one per busy session, few enough
// that a burst of calls leaves no thousands of idle sockets behind.
constexpr long MAX_KEPT_CONNECTIONS = 64;

}  // namespace

asio::io_context::id CurlLoop::id;

// One of curl's sockets as the reactor sees it, through a duplicate of
// curl's descriptor that is ours to close. curl may close its descriptor
// before it says it is done with the socket (a transfer taken off mid-way),
// and another part of the process may then be given the same number: the
// reactor must never be told to drop that number.
struct CurlLoop::Watch {
  Watch(asio::strand<asio::io_context::executor_type>& strand, curl_socket_t number)
      : socket(number), descriptor(strand) {}
  curl_socket_t socket;  // curl's number, for curl_multi_socket_action
  asio::posix::stream_descriptor descriptor;
  int what = 0;  // CURL_POLL_IN, _OUT or _INOUT
  bool reading = false, writing = false;
  bool gone = false;
};

CurlLoop::CurlLoop(asio::io_context& io)
    : asio::io_context::service(io), strand_(asio::make_strand(io)), timer_(strand_), multi_(curl().multi_init()) {
  if (!multi_) return;
  curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::socket_callback);
  curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::timer_callback);
  curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, MAX_KEPT_CONNECTIONS);
}

CurlLoop::~CurlLoop() { shutdown(); }

void CurlLoop::shutdown() {
  if (!multi_) return;
  // The coroutines waiting here are destroyed with their handlers, and with
  // them the easy handles: each leaves the multi handle first.
  auto transfers = std::exchange(transfers_, {});
  for (auto& [easy, transfer] : transfers) {
    transfer->done = true;
    curl().multi_remove_handle(multi_, easy);
  }
  for (auto& [socket, w] : watches_) {
    w->gone = true;
    w->descriptor.close();
  }
  watches_.clear();
  timer_.cancel();
  curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  curl().multi_cleanup(std::exchange(multi_, nullptr));
  for (auto& [easy, transfer] : transfers) transfer->resume = nullptr;
}

void CurlLoop::start(std::shared_ptr<Transfer> transfer) {
  if (transfer->done) return;  // cancelled before it started
  CURL* easy = transfer->easy;
  transfers_.emplace(easy, transfer);
  if (!multi_ || curl().multi_add_handle(multi_, easy) != CURLM_OK) {
    finish(*transfer, CURLE_FAILED_INIT);
  }
}

void CurlLoop::finish(Transfer& transfer, CURLcode rc) {
  if (transfer.done) return;
  transfer.done = true;
  auto keep = transfers_.extract(transfer.easy);
  curl().multi_remove_handle(multi_, transfer.easy);
  auto resume = std::move(transfer.resume);
  resume(rc);
}

void CurlLoop::act(curl_socket_t socket, int events) {
  int running = 0;
  curl().multi_socket_action(multi_, socket, events, &running);
  collect_finished();
}

void CurlLoop::collect_finished() {
  int queued = 0;
  while (CURLMsg* msg = curl().multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURLcode rc = msg->data.result;
    if (auto found = transfers_.find(msg->easy_handle); found != transfers_.end()) {
      std::shared_ptr<Transfer> transfer = found->second;
      finish(*transfer, rc);
    }
  }
}

int CurlLoop::socket_callback(CURL* easy, curl_socket_t socket, int what, void* self, void*) {
  auto* loop = static_cast<CurlLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    loop->forget(socket);
  } else if (!loop->watch(socket, what)) {
    // A socket the loop cannot wait on would stall its transfer for good;
    // curl may not be called from here, so the transfer ends just after.
    asio::post(loop->strand_, [loop, easy] {
      if (auto found = loop->transfers_.find(easy); found != loop->transfers_.end()) {
        std::shared_ptr<Transfer> transfer = found->second;
        loop->finish(*transfer, CURLE_COULDNT_CONNECT);
      }
    });
  }
  return 0;
}

int CurlLoop::timer_callback(CURLM*, long ms, void* self) {
  static_cast<CurlLoop*>(self)->on_timeout(ms);
  return 0;
}

bool CurlLoop::watch(curl_socket_t socket, int what) {
  auto& w = watches_[socket];
  if (!w) {
    w = std::make_shared<Watch>(strand_, socket);
    boost::system::error_code ec;
    int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) w->descriptor.assign(own, ec);
    if (own < 0 || ec) {
      if (own >= 0) ::close(own);
      watches_.erase(socket);
      return false;
    }
  }
  w->what = what;
  arm(w);
  return true;
}

void CurlLoop::forget(curl_socket_t socket) {
  auto found = watches_.find(socket);
  if (found == watches_.end()) return;
  found->second->gone = true;
  found->second->descriptor.close();
  watches_.erase(found);
}

void CurlLoop::arm(const std::shared_ptr<Watch>& w) {
  // A wait is started only when none is pending, and each one that ends
  // starts the next while curl still asks for it.
  auto wait = [this, w](asio::posix::descriptor_base::wait_type type, bool& pending, int wanted, int event) {
    if (!(w->what & wanted) || pending) return;
    pending = true;
    w->descriptor.async_wait(
        type, asio::bind_executor(strand_, [this, w, &pending, wanted, event](boost::system::error_code ec) {
          pending = false;
          if (ec || w->gone || !(w->what & wanted)) return;
          act(w->socket, event);
          if (!w->gone) arm(w);
        }));
  };
  wait(asio::posix::descriptor_base::wait_read, w->reading, CURL_POLL_IN, CURL_CSELECT_IN);
  wait(asio::posix::descriptor_base::wait_write, w->writing, CURL_POLL_OUT, CURL_CSELECT_OUT);
}

void CurlLoop::on_timeout(long ms) {
  if (ms < 0) {
    timer_.cancel();
    return;
  }
  // curl may not be called back from within its own callback: a timeout
  // of zero runs just after, on the strand, without the timer.
  if (ms == 0) {
    timer_.cancel();
    asio::post(strand_, [this] {
      if (multi_) act(CURL_SOCKET_TIMEOUT, 0);
    });
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(ms));
  timer_.async_wait(asio::bind_executor(strand_, [this](boost::system::error_code ec) {
    if (ec || !multi_) return;
    act(CURL_SOCKET_TIMEOUT, 0);
  }));
}

}  // namespace qm::httpclient
