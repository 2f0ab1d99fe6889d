// URL texts as logs and messages show them, so that a password in a URL
// never gets out. They work on any text, parsed or as the user gave it; a
// text without user information comes back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace qm::url {

// The password replaced by "***": "http://user:secret@host/" reads
// "http://user:***@host/".
std::string hide_password(std::string_view text);

// The user name and password left out: "http://user:secret@host/" reads
// "http://host/".
std::string drop_user_info(std::string_view text);

}  // namespace qm::url
