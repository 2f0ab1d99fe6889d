// The entry: build the runtime, run the main body on it, turn its result
// into the exit status.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <source_location>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/report/report.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/selfreplace/selfreplace.hpp"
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

[[noreturn]] void runtime_failed(const qm::Report& report,
                                 std::source_location at = std::source_location::current()) {
  std::string cause = report.message();
  for (const std::string& c : report.causes()) cause += ": " + c;
  qm::log::write_stderr(fmt::format(
      "\nthread 'main' ({}) stopped at {}:{}:{}:\nFailed building the Runtime: {}\n"
      "note: run the program under a debugger (gdb --args) to obtain a backtrace\n",
      static_cast<long>(::syscall(SYS_gettid)), at.file_name(), at.line(), at.column(), cause));
  end_process(101);
}

asio::awaitable<Result<void>> serve() {
  qm::setup_logging();
  QM_CO_TRY(qm::ForgejoServer server, qm::ForgejoServer::from_env());
  if (qm::http_transport_selected()) {
    auto serving = qm::serve_http(std::move(server));
    co_return co_await std::move(serving);
  }
  auto serving = qm::serve_stdio(std::move(server));
  co_return co_await std::move(serving);
}

asio::awaitable<Result<void>> main_body(std::vector<std::string> args) {
  auto parsed = qm::cli::parse(args, qm::cli::detect_terminal());
  if (auto* ending = std::get_if<qm::cli::Ending>(&parsed)) qm::cli::finish(*ending);
  qm::Cli cli = std::get<qm::Cli>(std::move(parsed));
  if (std::holds_alternative<qm::Cli::Serve>(cli.command)) co_return co_await serve();
  co_return co_await qm::version::run(std::get<qm::Version>(std::move(cli.command)));
}

}  // namespace

int main(int argc, char** argv) {
  qm::selfreplace::startup();
  auto runtime = qm::runtime::Runtime::build();
  if (!runtime) runtime_failed(runtime.error());

  std::vector<std::string> args(argv, argv + argc);
  Result<void> result = (*runtime)->block_on(main_body(std::move(args)));
  (*runtime)->shutdown();

  if (!result) {
    qm::log::write_stderr(result.error().render());
    end_process(1);
  }
  end_process(0);
}
