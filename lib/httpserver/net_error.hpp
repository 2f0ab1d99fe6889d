// The display text of a network or system error.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace qm::http {

// "Address already in use (os error 98)" for an operating-system error, the
// plain message for any other.
std::string error_text(const boost::system::error_code& ec);

}  // namespace qm::http
