// The services on Windows: every text crosses the Win32 calls as UTF-16.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "lib/sys/backend.hpp"
#include "lib/sys/sys.hpp"
#include "lib/sys/windows.hpp"
#include "lib/text/utf8.hpp"

namespace qm::sys {

namespace {

// On Windows wchar_t is a 16-bit UTF-16 unit, so each unit is copied unchanged into a char16_t.
std::u16string u16_of(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

// A variable's name; names are the program's own ASCII words.
std::wstring wide_name(const char* name) { return wide_of_utf8(name).value_or(std::wstring()); }

// The variable's UTF-16 value, read from the process's own block (which
// SetEnvironmentVariableW changes, where the C runtime keeps a copy).
std::optional<std::wstring> env_wide(const char* name) {
  std::wstring key = wide_name(name);
  // The first call offers 256 characters; a longer value makes the call report the size it needs,
  // and the loop grows the buffer and asks again.
  std::wstring value(256, L'\0');
  for (;;) {
    // GetEnvironmentVariableW returns zero both for a missing variable and for an empty value, so
    // the last error is cleared first; only ERROR_ENVVAR_NOT_FOUND then means unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      // Zero with any other error counts as a set but empty value.
      return std::wstring();
    }
    // Too small: n is the size needed, terminating zero included.
    if (n >= value.size()) {
      // The needed size already counts the terminating zero, so the retry fits: a 300-character
      // value gives n = 301, and the second call into 301 units returns 300.
      value.resize(n);
      continue;
    }
    // On success n counts only the characters, so the buffer is cut to exactly the value.
    value.resize(n);
    return value;
  }
}

}  // namespace

// Going through utf16_of_utf8 lets a lone surrogate written as three bytes come back as that
// surrogate; any other bytes that are not UTF-8 give none.
std::optional<std::wstring> wide_of_utf8(std::string_view bytes) {
  auto u16 = utf16_of_utf8(bytes);
  if (!u16) return std::nullopt;
  return std::wstring(u16->begin(), u16->end());
}

// Never fails: a lone surrogate in the wide text becomes its three-byte form instead of being
// refused.
std::string utf8_of_wide(std::wstring_view text) { return utf8_of_utf16(u16_of(text)); }

// The system category is what makes system_message ask FormatMessageW for the text and
// is_access_denied compare against Win32 codes.
std::error_code windows_error(unsigned long code) { return {static_cast<int>(code), std::system_category()}; }

bool is_not_found(unsigned long code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE ||
         code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

// A value that is not UTF-16 still converts, to bytes that are not UTF-8, which env_text then
// refuses.
std::optional<std::string> env_value(const char* name) {
  auto value = env_wide(name);
  if (!value) return std::nullopt;
  return utf8_of_wide(*value);
}

// The path is built from the wide value directly, so the system's exact units reach it without a
// UTF-8 round trip; an empty value counts as unset.
std::optional<std::filesystem::path> env_path(const char* name) {
  auto value = env_wide(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

Result<std::filesystem::path> path_of_utf8(std::string_view text) {
  auto wide = wide_of_utf8(text);
  // The text in the message has its invalid sequences replaced by U+FFFD, so the message itself is
  // UTF-8.
  if (!wide) return fail(fmt::format("path `{}` is not valid UTF-8 text", text::replace_invalid_utf8(text)));
  return std::filesystem::path(std::move(*wide));
}

std::string utf8_of_path(const std::filesystem::path& path) { return utf8_of_wide(path.native()); }

std::string system_message(std::error_code code) {
  // errno values in the generic category keep the standard library's message; only Win32 codes go
  // to FormatMessageW.
  if (code.category() != std::system_category()) return code.message();
  // The system's text in UTF-16, where the standard library's would pass
  // through the ANSI code page.
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the buffer and stores its address in
  // `text`, hence the cast of &text; IGNORE_INSERTS leaves placeholders as written, since no
  // arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "Unknown error code";
  std::wstring_view view(text, n);
  // System texts end in ".\r\n"; dropping it lets error_text append " (os error 2)" without a
  // stray period, and the loop below trims line ends that come without the period.
  if (view.ends_with(L".\r\n")) view.remove_suffix(3);
  while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n')) view.remove_suffix(1);
  // Converted before LocalFree, since the view points into the system's buffer.
  std::string out = utf8_of_wide(view);
  LocalFree(text);
  return out;
}

std::error_code errno_error(int code) { return {code, std::generic_category()}; }

// Reads GetLastError, so it describes the last failed Win32 call, not a C runtime function's
// errno.
std::error_code last_error() { return windows_error(GetLastError()); }

// Windows codes have no short names.
std::string error_kind(std::error_code) { return "unknown"; }

bool is_access_denied(std::error_code code) {
  // The category is checked first because a Win32 code and an errno value can share a number with
  // different meanings.
  if (code.category() == std::system_category()) return code.value() == ERROR_ACCESS_DENIED;
  return code.value() == EACCES || code.value() == EPERM;
}

unsigned available_processors() {
  DWORD_PTR process = 0, system = 0;
  // Each set bit of the mask is a processor the process may use: mask 0b1011 gives 3. A failure or
  // an empty mask falls back to hardware_concurrency, at least 1.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::uint32_t process_id() { return GetCurrentProcessId(); }

std::uint64_t thread_id() { return GetCurrentThreadId(); }

bool process_is_gone(std::uint32_t pid) {
  // An id that names no process is an invalid parameter.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // Any other failure, such as being refused access to another user's process, counts as alive.
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  // An exited process can still be opened while a handle to it is held, so its exit code tells
  // whether it still runs.
  bool exited = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
  CloseHandle(process);
  return exited;
}

std::vector<std::string> arguments(int argc, char** argv) {
  int n = 0;
  // When the wide command line splits, argc and argv are not used; the program's name comes first,
  // as in argv.
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.push_back(utf8_of_wide(wide[i]));
    // Releases the array CommandLineToArgvW allocated, after every argument is copied.
    LocalFree(wide);
    return args;
  }
  return std::vector<std::string>(argv, argv + argc);
}

void prepare_process() {
  // Messages are bytes: no line-end translation on standard input and output.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// The C runtime's allocator keeps no per-thread pools to trim.
void return_free_memory() {}

// Windows has no signal for a closed pipe: the write fails.
void ignore_broken_pipe() {}

bool is_terminal(int fd) { return _isatty(fd) != 0; }

// Windows has no signal names, so this is always none.
std::optional<std::string> signal_name(int) { return std::nullopt; }

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  auto wide_mode = wide_of_utf8(mode);
  // Mode strings are the program's ASCII, so conversion fails only for bytes that are not UTF-8.
  if (!wide_mode) return nullptr;
  return _wfopen(path.c_str(), wide_mode->c_str());
}

std::optional<std::error_code> create_and_remove(const std::filesystem::path& path) {
  // CREATE_NEW fails on an existing file; FILE_SHARE_DELETE in the share mode is what lets
  // DeleteFileW below succeed while this handle is still open, the file going away when it closes.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  DeleteFileW(path.c_str());
  CloseHandle(h);
  return std::nullopt;
}

// Windows accepts both the slash and the backslash between path parts.
std::string_view path_separators() { return "/\\"; }

std::optional<std::string_view> platform_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "windows-x86_64";
#else
  return std::nullopt;
#endif
}

std::string_view executable_suffix() { return ".exe"; }

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  // The copy into std::string adds the terminating zero inet_pton needs, which a string_view need
  // not have.
  if (text.empty() || ::inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

SocketOption exclusive_address_option() { return {SOL_SOCKET, SO_EXCLUSIVEADDRUSE}; }

bool loop_teardown_waits_for_work() { return true; }

}  // namespace qm::sys
