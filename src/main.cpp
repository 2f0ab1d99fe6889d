// The entry: build the runtime, run the main body on it, turn its result
// into the exit status.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>  // defines __GLIBC__ where it applies
#include <source_location>
#include <string>
#include <thread>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/report/report.hpp"
#include "lib/runtime/must_finish.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/selfreplace/selfreplace.hpp"
#include "lib/text/utf8.hpp"
#include "src/cli.hpp"
#include "src/http.hpp"
#include "src/logging.hpp"
#include "src/server.hpp"
#include "src/stdio.hpp"
#include "src/version/command.hpp"

namespace {

using qm::Result;
namespace asio = boost::asio;

// Ends the process at once: the blocking pool may hold a read of standard
// input that never returns, so nothing waits for it.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

long thread_id() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentThreadId());
#else
  return static_cast<long>(::syscall(SYS_gettid));
#endif
}

#ifdef _WIN32
// UTF-8 of UTF-16 text; a lone surrogate keeps its own three bytes, which
// are not UTF-8, so the command line refuses it as on other systems.
std::string utf8_of(const wchar_t* w) {
  std::string out;
  for (; *w != 0; ++w) {
    char32_t c = static_cast<char16_t>(*w);
    if (c >= 0xD800 && c < 0xDC00 && w[1] >= 0xDC00 && w[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[1]) - 0xDC00);
      ++w;
    }
    qm::text::append_utf8(out, c);
  }
  return out;
}
#endif

// The arguments as UTF-8. Windows hands `main` the ANSI code page's
// rendering, so they are read from the wide command line there.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.push_back(utf8_of(wide[i]));
    LocalFree(wide);
    return args;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

[[noreturn]] void runtime_failed(const qm::Report& report, std::source_location at = std::source_location::current()) {
  std::string cause = report.message();
  for (const std::string& c : report.causes()) cause += ": " + c;
  qm::log::write_stderr(
      fmt::format("\nthread 'main' ({}) stopped at {}:{}:{}:\nFailed building the Runtime: {}\n"
                  "note: run the program under a debugger (gdb --args) to obtain a backtrace\n",
                  thread_id(), at.file_name(), at.line(), at.column(), cause));
  end_process(101);
}

// glibc gives each thread that allocates an arena of its own, up to eight
// per processor, and each keeps its own free pages: a busy HTTP server's
// workers and pool threads held several MiB that way. Two per processor
// leave each worker an arena of its own (fewer made workers wait on each
// other's allocator locks) while bounding what the pool threads add.
void limit_malloc_arenas() {
#if defined(__GLIBC__)
  unsigned processors = std::thread::hardware_concurrency();
  mallopt(M_ARENA_MAX, static_cast<int>(2 * (processors == 0 ? 1 : processors)));
#endif
}

asio::awaitable<Result<void>> serve_transport(qm::ForgejoServer server, qm::runtime::Runtime& runtime) {
  if (qm::http_transport_selected()) {
    auto serving = qm::serve_http(std::move(server), runtime);
    co_return co_await std::move(serving);
  }
  auto serving = qm::serve_stdio(std::move(server));
  co_return co_await std::move(serving);
}

asio::awaitable<Result<void>> serve(qm::runtime::Runtime& runtime) {
  qm::setup_logging();
  QM_CO_TRY(qm::ForgejoServer server, qm::ForgejoServer::from_env());
  auto serving = serve_transport(std::move(server), runtime);
  Result<void> served = co_await std::move(serving);
  // A refresh under way may already have made the stored refresh token
  // worthless: its new tokens reach keys.json before the process ends.
  auto finishing = qm::runtime::must_finish().drained();
  co_await std::move(finishing);
  co_return served;
}

asio::awaitable<Result<void>> main_body(std::vector<std::string> args, qm::runtime::Runtime& runtime) {
  auto parsed = qm::cli::parse(args, qm::cli::detect_terminal());
  if (auto* ending = std::get_if<qm::cli::Ending>(&parsed)) qm::cli::finish(*ending);
  qm::Cli cli = std::get<qm::Cli>(std::move(parsed));
  if (std::holds_alternative<qm::Cli::Serve>(cli.command)) co_return co_await serve(runtime);
  co_return co_await qm::version::run(std::get<qm::Version>(std::move(cli.command)));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Messages are bytes: no line-end translation on standard input and output.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  qm::selfreplace::startup();
  limit_malloc_arenas();
  auto runtime = qm::runtime::Runtime::build();
  if (!runtime) runtime_failed(runtime.error());

  std::vector<std::string> args = arguments(argc, argv);
  Result<void> result = (*runtime)->block_on(main_body(std::move(args), **runtime));
  (*runtime)->shutdown();

  if (!result) {
    qm::log::write_stderr(result.error().render());
    end_process(1);
  }
  end_process(0);
}
