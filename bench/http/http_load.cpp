// Load on an MCP streamable-HTTP endpoint: N sessions, one keep-alive
// connection and one thread each, calling one method back to back for a
// while; prints calls per second and latency percentiles as one JSON line.
//   http_load PORT TOKEN SESSIONS SECONDS list|get_repo
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/raw_http/raw_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The handshake each session sends first; its id 0 keeps its answer apart from the calls, whose
// ids count up from 1.
const std::string INIT =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"load","version":"1"}}})";

// One session's results: each thread writes only its own Outcome, so the threads share no counter
// and need no lock.
struct Outcome {
  std::vector<double> latencies_ms;
  long failures = 0;
};

// Runs one session on one connection: initialize, take the session id, send the initialized
// notification, then post calls until `end`, then DELETE the session. The first failed call adds
// one failure and ends the session; latencies already gathered are kept.
void run_session(std::uint16_t port, const std::string& token, const std::string& call, Clock::time_point start,
                 Clock::time_point end, Outcome& out) {
  qm::test::RawConnection c(port);
  Headers h{{"Host", "localhost"},
            {"Authorization", "Bearer " + token},
            {"Accept", "application/json, text/event-stream"},
            {"Content-Type", "application/json"}};
  c.send(qm::test::build_request("POST", "/mcp", h, INIT));
  auto init = c.read_response();
  // Without a session id no later request can join the session, so the whole session counts as one
  // failure.
  if (!init || !init->header("mcp-session-id")) {
    ++out.failures;
    return;
  }
  // These two headers ride on every later request, the closing DELETE included.
  h.emplace_back("Mcp-Session-Id", *init->header("mcp-session-id"));
  h.emplace_back("MCP-Protocol-Version", "2025-06-18");
  c.send(qm::test::build_request("POST", "/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  // The notification's answer is read and dropped, so the next read lines up with the first call's
  // answer.
  c.read_response();
  for (int id = 1;; ++id) {
    auto body =
        call == "list"
            ? fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", id)
            : fmt::format(
                  R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"get_repo","arguments":{{"owner":"alice","repo":"quill"}}}}}})",
                  id);
    auto t0 = Clock::now();
    // `end` is checked only before a send, so a call started just before it still finishes and is
    // kept.
    if (t0 >= end) {
      c.send(qm::test::build_request("DELETE", "/mcp", h));
      c.read_response();
      return;
    }
    bool ok = c.send(qm::test::build_request("POST", "/mcp", h, body));
    auto r = ok ? c.read_response() : std::nullopt;
    auto t1 = Clock::now();
    // A call counts only with status 200 and a `"result"` key in the body; a JSON-RPC error sent
    // with 200 is a failure.
    ok = r && r->status == 200 && r->body.find("\"result\"") != std::string::npos;
    if (!ok) {
      // Shown so that a forge failure is told from a transport one.
      std::fprintf(stderr, "failed call: %s\n", r ? r->body.substr(0, 300).c_str() : "no answer");
      ++out.failures;
      return;
    }
    // Calls started in the 500 ms warm-up are made but not timed.
    if (t0 >= start) out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
}

// Index k = floor(p * (n - 1)): with 200 samples, p = 0.99 gives k = floor(197.01) = 197, the
// 198th smallest. `nth_element` reorders `v` in place; each later call selects again, so the order
// it leaves does no harm.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  // The empty check above keeps `v.size() - 1` from wrapping.
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: http_load PORT TOKEN SESSIONS SECONDS list|get_repo\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::string token = argv[2];
  int sessions = std::atoi(argv[3]);
  double seconds = std::atof(argv[4]);
  std::string call = argv[5];

  // A short warm-up before the measured span.
  auto start = Clock::now() + std::chrono::milliseconds(500);
  auto end = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  // Sized before any thread starts, so the vector never reallocates while threads write into their
  // own elements.
  std::vector<Outcome> outcomes(static_cast<std::size_t>(sessions));
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i)
    threads.emplace_back([&, i] {
      try {
        run_session(port, token, call, start, end, outcomes[static_cast<std::size_t>(i)]);
      } catch (const std::exception&) {
        // A thrown exception, such as a connection that cannot be made, counts as one failure for
        // that session.
        ++outcomes[static_cast<std::size_t>(i)].failures;
      }
    });
  for (auto& t : threads) t.join();

  std::vector<double> all;
  long failures = 0;
  for (auto& o : outcomes) {
    all.insert(all.end(), o.latencies_ms.begin(), o.latencies_ms.end());
    failures += o.failures;
  }
  // Only timed calls count, over the measured seconds; the warm-up is in neither.
  double rate = static_cast<double>(all.size()) / seconds;
  double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
  std::printf("{\"calls\": %zu, \"per_second\": %.0f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"failures\": %ld}\n",
              all.size(), rate, p50, p99, failures);
  // Exits 1 when any session failed, so a script can tell a clean run.
  return failures ? 1 : 0;
}
