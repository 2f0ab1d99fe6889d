// Running a program and capturing its output on Windows: the command line
// and the program's path reach CreateProcessW as UTF-16.
#include <windows.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/sys/sys.hpp"
#include "lib/sys/windows.hpp"
#include "lib/text/utf8.hpp"
#include "src/version/spawn.hpp"

namespace qm::version {

namespace {

// One argument as the C runtime splits a command line back into arguments.
std::wstring command_word(const std::wstring& arg) {
  // A non-empty word with no space, tab or quote goes through as is. An empty word becomes "" so
  // it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows. Before a quote they are doubled and one more
    // escapes the quote, so the word a\"b becomes "a\\\"b".
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Reads until ReadFile fails or returns zero bytes, which is how the pipe ends once every write
// end is closed.
void read_all(HANDLE h, std::string& sink) {
  char buffer[1 << 16];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

}  // namespace

Result<Captured> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &inherit, 0)) return fail(sys::last_error_text());
  if (!CreatePipe(&err_r, &err_w, &inherit, 0)) {
    DWORD code = GetLastError();
    CloseHandle(out_r), CloseHandle(out_w);
    return fail(sys::error_text(sys::windows_error(code)));
  }
  // Only the write ends and the null device are inheritable. The read ends stay out of the child,
  // so each pipe reaches its end when the child exits.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  // If NUL cannot be opened, INVALID_HANDLE_VALUE goes in as standard input and the child still
  // starts.
  HANDLE null_in =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  std::wstring command = command_word(program.native());
  for (const auto& a : args) {
    auto wide = sys::wide_of_utf8(a);
    if (!wide) return fail(fmt::format("argument `{}` is not valid UTF-8 text", text::replace_invalid_utf8(a)));
    command += L" " + command_word(*wide);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = out_w;
  startup.hStdError = err_w;
  PROCESS_INFORMATION child{};
  BOOL started =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
  // Saved at once, before CloseHandle can overwrite the last error.
  DWORD start_error = GetLastError();
  // The parent's write ends are closed whether or not the child started. Once the child closes its
  // copies, the reads below come to an end.
  CloseHandle(out_w), CloseHandle(err_w);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!started) {
    CloseHandle(out_r), CloseHandle(err_r);
    return fail(sys::error_text(sys::windows_error(start_error)));
  }
  Captured captured;
  // Standard error is read on a second thread while standard output is read here. A full pipe on
  // either side therefore cannot block the other.
  std::thread err_reader([&] { read_all(err_r, captured.err); });
  read_all(out_r, captured.out);
  err_reader.join();
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess), CloseHandle(child.hThread);
  CloseHandle(out_r), CloseHandle(err_r);
  // Windows reports no signals, so every outcome counts as an exit. A code with bit 31 set is
  // shown in hexadecimal by status_text.
  captured.exited = true;
  captured.code = static_cast<int>(code);
  return captured;
}

}  // namespace qm::version
