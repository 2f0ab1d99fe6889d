/*
 * Gives an error's display text: system-category codes go through sys::error_text, all others use
 * their own message.
 */
#include "lib/httpserver/net_error.hpp"

#include "lib/sys/sys.hpp"

namespace qm::http {

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return sys::error_text(std::error_code(ec.value(), std::system_category()));
  return ec.message();
}

}  // namespace qm::http
