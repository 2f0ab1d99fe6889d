#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <windows.h>

#include <mutex>

#include "lib/runtime/interrupt.hpp"

namespace qm::runtime {

namespace asio = boost::asio;

namespace {

// The console's Ctrl+C, Ctrl+Break and close notifications arrive on a
// thread of the system's: the handler only hands them to the waiting task.
using CtrlChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
std::mutex g_ctrl_mutex;
CtrlChannel* g_ctrl_channel = nullptr;

BOOL WINAPI on_console_ctrl(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard lock(g_ctrl_mutex);
  if (g_ctrl_channel == nullptr) return FALSE;
  g_ctrl_channel->try_send(boost::system::error_code{});
  return TRUE;
}

void listen_for_ctrl(CtrlChannel* channel) {
  std::lock_guard lock(g_ctrl_mutex);
  g_ctrl_channel = channel;
}

}  // namespace

asio::awaitable<void> interrupted() {
  CtrlChannel channel(co_await asio::this_coro::executor, 1);
  listen_for_ctrl(&channel);
  if (SetConsoleCtrlHandler(on_console_ctrl, TRUE)) {
    co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
    SetConsoleCtrlHandler(on_console_ctrl, FALSE);
  }
  // A notification after this point gets the system's default.
  listen_for_ctrl(nullptr);
}

}  // namespace qm::runtime
