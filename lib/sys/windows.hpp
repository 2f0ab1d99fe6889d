// For the Windows backends of other modules: the wide (UTF-16) forms the
// Win32 calls take, and the system's error codes as errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qm::sys {

// UTF-8 text (or a lone surrogate as utf8_of_utf16 writes it) as UTF-16.
std::optional<std::wstring> wide_of_utf8(std::string_view bytes);
std::string utf8_of_wide(std::wstring_view text);

// A code of GetLastError() as an error.
std::error_code windows_error(unsigned long code);

// Whether the code says that the file, or a folder, drive or network share
// on its path, is missing.
bool is_not_found(unsigned long code);

}  // namespace qm::sys
