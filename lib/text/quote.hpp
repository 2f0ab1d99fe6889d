// Text quoted for a reader: messages that name a value and log fields both
// show it this way, so a control character never reaches a terminal as is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::text {

// Appends `s` between double quotes with \" \\ \t \n \r \0 escaped and the
// other control characters (C0, DEL, C1) written as \u{hex}: "a\u{1b}b".
void append_quoted(std::string& out, std::string_view s);

// When a C1 control (U+0080..U+009F, two bytes in UTF-8) starts at `s[i]`,
// appends it as \u{hex}, moves `i` onto its second byte and answers true.
bool append_c1_escape(std::string& out, std::string_view s, std::size_t& i);

}  // namespace qm::text
