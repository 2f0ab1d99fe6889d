#include "lib/httpserver/net_error.hpp"

#include <fmt/format.h>

namespace qm::http {

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

}  // namespace qm::http
