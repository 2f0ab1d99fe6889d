// Times the stdio server as a client sees it: process start to the
// initialize answer, and the round trip of tools/list in a running session.
// Prints the median and the 90th percentile of each.
//   bench_stdio [BINARY] [STARTS] [ROUND_TRIPS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

// Passed to posix_spawn, so the child sees the unsetenv and setenv done in main.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string INIT =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
const std::string INITIALIZED = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                "\n";

// A child server on two pipes: one request line goes in, one answer line comes out. The destructor
// closes both ends, so the server sees end of input, then waits for it to exit.
class Server {
 public:
  explicit Server(const std::string& binary) {
    // Close-on-exec: the server gets its two ends as 0 and 1 and holds no
    // stray copy of either pipe.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A dup2 copy lacks close-on-exec, so the child keeps these ends as 0 and 1 while the
    // originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The server's standard error goes to /dev/null so its output cannot mix with the timings.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>("serve"), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn " + binary);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; holding the write end of `out` would keep a read from
    // ever seeing end of file when the server exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Server() {
    close(in_);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // Loops because `write` may take fewer bytes than asked; a short write just resumes at `done`.
  void send(const std::string& line) {
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = write(in_, line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(n);
    }
  }

  // Returns the next line without its newline; bytes past it stay in `buffer_` for the next call.
  // Throws if the server closes its output before a whole line arrives.
  std::string read_line() {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the server closed its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Sorts its own copy. Median index n/2 and p90 index n*9/10: with n = 200 these are 100 and 180.
void report(const char* what, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const double median = micros[micros.size() / 2];
  const double p90 = micros[micros.size() * 9 / 10];
  fmt::print("{:<32} median {:>9.1f} us   p90 {:>9.1f} us   min {:>9.1f} us   (n={})\n", what, median, p90,
             micros.front(), micros.size());
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : QM_BINARY;
  const int starts = argc > 2 ? std::atoi(argv[2]) : 200;
  const int round_trips = argc > 3 ? std::atoi(argv[3]) : 5000;
  // Unset so a value in the caller's environment cannot change the transport the server picks.
  unsetenv("MCP_TRANSPORT");
  setenv("QUILLMERE_LOG", "off", 1);

  std::vector<double> start_times;
  for (int i = 0; i < starts; ++i) {
    const auto t0 = Clock::now();
    // The span covers spawn, startup and the first answer; the destructor's wait at the end of
    // each pass runs after `since(t0)` and is not timed.
    Server server(binary);
    server.send(INIT);
    server.read_line();
    start_times.push_back(since(t0));
  }
  report("start to initialize answer", start_times);

  if (round_trips <= 0) return 0;
  Server server(binary);
  server.send(INIT);
  server.read_line();
  // A notification gets no answer, so nothing is read; the next read is the first tools/list
  // answer.
  server.send(INITIALIZED);
  std::vector<double> trips;
  for (int i = 0; i < round_trips; ++i) {
    const std::string request = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", i + 1) + "\n";
    const auto t0 = Clock::now();
    server.send(request);
    const std::string answer = server.read_line();
    trips.push_back(since(t0));
    // An answer without the whoami tool throws, ending the run rather than timing wrong answers.
    if (answer.find("\"whoami\"") == std::string::npos) throw std::runtime_error("unexpected answer: " + answer);
  }
  report("tools/list round trip", trips);
}
