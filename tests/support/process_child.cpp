// A small child for the tests of the process helper, the same program on
// every system:
//   process_child copy-then-fail   standard input to output, "err" to error, exit 3
//   process_child show NAME...     argv[0] and each variable's value ("unset" when absent)
//   process_child args ARG...      each argument on a line of its own
//   process_child echo-lines       answers each line with "got LINE" until input ends
//   process_child sleep            sleeps 30 s
//   process_child partial          "a\nb" to standard error
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace {

std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace
#endif

// The arguments and the environment as UTF-8 (on Windows read as UTF-16).
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(utf8(wide[i]));
  LocalFree(wide);
  return out;
#else
  return {argv, argv + argc};
#endif
}

const char* variable(const std::string& name) {
#ifdef _WIN32
  static std::vector<std::string> kept;
  int n = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  std::wstring wname(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wname.data(), n);
  const wchar_t* v = _wgetenv(wname.c_str());
  if (v == nullptr) return nullptr;
  return kept.emplace_back(utf8(v)).c_str();
#else
  return std::getenv(name.c_str());
#endif
}

int main(int argc, char** raw_argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  // Unbuffered, so an interrupt that ends the process while a line is being
  // flushed cannot make the exit flush that line a second time.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<std::string> argv = arguments(argc, raw_argv);
  argc = static_cast<int>(argv.size());
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "copy-then-fail") {
    std::cout << std::cin.rdbuf() << std::flush;
    std::cerr << "err\n";
    return 3;
  }
  if (mode == "show") {
    std::cout << argv[0];
    for (int i = 2; i < argc; ++i) {
      const char* v = variable(argv[i]);
      std::cout << '|' << (v != nullptr ? v : "unset");
    }
    std::cout << '\n';
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::cout << argv[i] << '\n';
    return 0;
  }
  if (mode == "echo-lines") {
    for (std::string line; std::getline(std::cin, line);) std::cout << "got " << line << std::endl;
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (mode == "partial") {
    std::fputs("a\nb", stderr);
    return 0;
  }
  std::cerr << "unknown mode\n";
  return 2;
}
