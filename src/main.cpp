// The entry: build the runtime, run the main body on it, turn its result
// into the exit status.
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/report/report.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/selfreplace/selfreplace.hpp"
#include "lib/sys/sys.hpp"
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
  // Flushes stdio buffers, because _Exit skips both the flushing and the destructors that exit
  // would run.
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void runtime_failed(const qm::Report& report, std::source_location at = std::source_location::current()) {
  std::string cause = report.message();
  // The causes follow the message, each after ": ", as in "message: cause1: cause2".
  for (const std::string& c : report.causes()) cause += ": " + c;
  // The reported location comes from the default argument, so it is the place where runtime_failed
  // was called.
  qm::log::write_stderr(
      fmt::format("\nquillmere: the main thread (id {}) stopped at {}:{}:{}\nFailed building the Runtime: {}\n"
                  "To see a backtrace, start the program under a debugger (gdb --args ...) with a breakpoint on "
                  "_exit.\n",
                  qm::sys::thread_id(), at.file_name(), at.line(), at.column(), cause));
  end_process(101);
}

asio::awaitable<Result<void>> serve(qm::runtime::Runtime& runtime) {
  // Logging is set up only for `serve`; version commands and parse errors never install it.
  qm::setup_logging();
  // The forge host is resolved before the transport is chosen, so a bad FORGEJO_HOST fails the
  // same way for both.
  QM_CO_TRY(qm::ForgejoServer server, qm::ForgejoServer::from_env());
  if (qm::http_transport_selected()) {
    auto serving = qm::serve_http(std::move(server), runtime);
    co_return co_await std::move(serving);
  }
  auto serving = qm::serve_stdio(std::move(server));
  co_return co_await std::move(serving);
}

asio::awaitable<Result<void>> main_body(std::vector<std::string> args, qm::runtime::Runtime& runtime) {
  auto parsed = qm::cli::parse(args, qm::cli::detect_terminal());
  // finish never returns, so the std::get below only ever sees a Cli.
  if (auto* ending = std::get_if<qm::cli::Ending>(&parsed)) qm::cli::finish(*ending);
  qm::Cli cli = std::get<qm::Cli>(std::move(parsed));
  if (std::holds_alternative<qm::Cli::Serve>(cli.command)) co_return co_await serve(runtime);
  co_return co_await qm::version::run(std::get<qm::Version>(std::move(cli.command)));
}

}  // namespace

int main(int argc, char** argv) {
  qm::sys::prepare_process();
  qm::selfreplace::startup();
  auto runtime = qm::runtime::Runtime::build();
  if (!runtime) runtime_failed(runtime.error());

  std::vector<std::string> args = qm::sys::arguments(argc, argv);
  // block_on runs the whole main body on the runtime, and the runtime is shut down before the exit
  // status is decided.
  Result<void> result = (*runtime)->block_on(main_body(std::move(args), **runtime));
  (*runtime)->shutdown();

  if (!result) {
    // A failed result is rendered to standard error and ends the process with status 1.
    qm::log::write_stderr(result.error().render());
    end_process(1);
  }
  end_process(0);
}
