// The console's request to stop, as an awaitable.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace qm::runtime {

// Completes when the user asks the program to stop: SIGINT or SIGTERM, on
// Windows the console's Ctrl+C, Ctrl+Break or close. Completes at once when
// the system refuses to deliver them. Afterwards they have the system's
// default effect again.
boost::asio::awaitable<void> interrupted();

}  // namespace qm::runtime
