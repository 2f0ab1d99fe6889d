// Unicode White_Space on UTF-8 text: trimming and splitting into words.
#pragma once

#include <string_view>
#include <vector>

namespace qm::text {

bool is_white_space(char32_t c);

// `s` without the white space at both ends. Bytes that are not UTF-8 count
// as non-space.
std::string_view trim_white_space(std::string_view s);

// The first run of non-space characters of `s`; empty when `s` is blank.
std::string_view first_word(std::string_view s);

// Every run of non-space characters of `s`, in order.
std::vector<std::string_view> words(std::string_view s);

}  // namespace qm::text
