// The operating system's services, in the program's terms: text is UTF-8
// on every system, failures are values or error texts. One source per
// system (sys_linux.cpp, sys_windows.cpp) implements what is not portable.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/report/report.hpp"

namespace qm::sys {

// UTF-16 and UTF-8. A lone surrogate is written as the three bytes its code
// point would take, which are not UTF-8: a check for valid text refuses it,
// and utf16_of_utf8 gives it back, so a name the system hands over (a file
// name) survives the round trip even when it is not text.
std::string utf8_of_utf16(std::u16string_view text);
// None for bytes that are neither UTF-8 nor such a lone surrogate.
std::optional<std::u16string> utf16_of_utf8(std::string_view bytes);

// The environment variable's value, or none when it is unset. On Windows
// the UTF-16 value converted as above, so a lone surrogate gives bytes that
// are not UTF-8.
std::optional<std::string> env_value(const char* name);
// The value as text: none when the variable is unset or its value is not
// valid text (not UTF-8; on Windows not UTF-16).
std::optional<std::string> env_text(const char* name);
// The value as a path, exactly as the system holds it; none when unset or
// empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The path that UTF-8 text names. Fails, naming the text, only where the
// system's paths are UTF-16 and the bytes are not UTF-8 (nor a lone
// surrogate as above); on other systems a path is its bytes.
Result<std::filesystem::path> path_of_utf8(std::string_view text);
// The path's text: its bytes, or on Windows its UTF-16 converted as above.
std::string utf8_of_path(const std::filesystem::path& path);
// The path as messages show it: UTF-8, with what is not valid text
// replaced by U+FFFD.
std::string shown_path(const std::filesystem::path& path);

// "No such file or directory (os error 2)": the system's message for the
// error and its number, for errors of files, sockets, processes and threads
// alike (errno values in the generic category; on Windows the system's own
// codes in the system category).
std::string error_text(std::error_code code);
// The errno value `code` as an error, and its text.
std::error_code errno_error(int code);
std::string errno_text(int code);
// The error that the thread's last failed system call left (errno, or on
// Windows GetLastError()), and its text.
std::error_code last_error();
std::string last_error_text();
// The error's short name, such as "EAGAIN"; "unknown" where the system has
// none (every Windows code).
std::string error_kind(std::error_code code);
// Whether the error refuses access (permission, not absence).
bool is_access_denied(std::error_code code);

std::uint32_t process_id();
// Logical processors this process may run on (its affinity), at least one.
unsigned available_processors();
// The operating system's id of the calling thread.
std::uint64_t thread_id();
// True only when the system says that no process has this id; any doubt
// (no right to ask, another failure) counts as alive.
bool process_is_gone(std::uint32_t pid);

// The command line's arguments as UTF-8. Windows hands `main` the ANSI code
// page's rendering, so they are read from the UTF-16 command line there; an
// argument that is not UTF-16 gives bytes that are not UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// Prepares the process before anything else runs: standard input and
// output carry bytes (no line-end translation), and the allocator keeps
// fewer per-thread pools where it would keep many.
void prepare_process();
// Hands the allocator's free pages back to the system where it keeps them.
void return_free_memory();
// A write to a closed pipe fails with an error instead of ending the process.
void ignore_broken_pipe();
// Whether the descriptor is a terminal.
bool is_terminal(int fd);
// The signal's short name without "SIG" ("KILL"); none where the system
// has no such name.
std::optional<std::string> signal_name(int signal);

// fopen's file for the path, which reaches the system exactly (on Windows
// as UTF-16, never through the ANSI code page); errno tells a failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
// Creates the file as a new one (an existing file is a failure), others
// allowed to read, write and delete it meanwhile, then removes it: whether
// this process may create files in the folder. Nothing on success.
std::optional<std::error_code> create_and_remove(const std::filesystem::path& path);

// The characters that separate a path's parts in a command's name.
std::string_view path_separators();
// The published name of this system and processor ("linux-x86_64",
// "windows-x86_64"); none where nothing is published.
std::optional<std::string_view> platform_name();
// What the system's executables end with ("" or ".exe").
std::string_view executable_suffix();

// The 16 bytes of an IPv6 address in one of the RFC 4291 text forms (hex
// groups, "::" and a dotted IPv4 tail, nothing around them); none for
// other text.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);

// The socket option that keeps a second listener off a bound port:
// SO_REUSEADDR's rule elsewhere, SO_EXCLUSIVEADDRUSE on Windows (whose
// SO_REUSEADDR would let a second listener take the port).
struct SocketOption {
  int level;
  int name;
};
SocketOption exclusive_address_option();

// Whether tearing down an event loop waits for the work still outstanding
// on it (the Windows completion port does), so that a loop whose blocking
// call has not handed its result back must be left standing instead.
bool loop_teardown_waits_for_work();

}  // namespace qm::sys
