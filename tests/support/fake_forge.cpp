/*
 * Starts the fake forge and talks to it over HTTP. On POSIX it runs fakeforge.py under python3
 * with port 0 and takes the port from the script's first line of standard output. On Windows it
 * sends the argument list as one JSON line to the forge host on the port in QM_FORGE_HOST_PORT,
 * then reads back a line of digits as the port, keeping that control connection open for the
 * fake's lifetime. Route changes and the recorded requests then go through exchange, which sends
 * one request with Connection: close to the fake's /_fake/ paths.
 */
#include "tests/support/fake_forge.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/json/writer.hpp"
#include "tests/raw_http/raw_http.hpp"
#include "tests/support/temp_home.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qm::test {

namespace {

// Puts --fixtures and its folder first, and only when a folder is given, then the extra arguments
// in their order; e.g. ("fx", {"--tls-cert", "c"}) gives --fixtures fx --tls-cert c.
std::vector<std::string> forge_args(const std::string& fixtures, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args;
  if (!fixtures.empty()) {
    args.push_back("--fixtures");
    args.push_back(fixtures);
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

#ifdef _WIN32
// The Linux name of a Windows path, for the fake forge that runs outside
// Wine; the path as it is when the call is missing or fails.
std::string unix_path(const std::string& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  // The function-local static looks the export up once per process; it is null when kernel32 has
  // no such export, and then every path is returned as given.
  static auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  std::error_code ec;
  // Only paths that exist are converted, so flags and plain values such as --tls-cert pass through
  // unchanged.
  if (to_unix == nullptr || !std::filesystem::exists(utf8_path(path), ec)) return path;
  std::wstring wide = utf8_path(path).wstring();
  char* name = to_unix(wide.c_str());
  if (name == nullptr) return path;
  std::string out = name;
  // The name is copied into out before its buffer is released with HeapFree.
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}
#endif

}  // namespace

#ifdef _WIN32
// A program under Wine cannot start a Linux one with pipes: the forge host
// (tests/windows/forge_host.py), which runs the test program, starts each
// fake forge on request and ends it when the request's connection closes.
FakeForge::FakeForge(const std::string& fixtures, const std::vector<std::string>& extra_args) {
  const char* host = std::getenv("QM_FORGE_HOST_PORT");
  if (host == nullptr)
    throw std::runtime_error("QM_FORGE_HOST_PORT is not set: run through tests/windows/forge_host.py");
  json::Array args;
  for (auto& a : forge_args(fixtures, extra_args)) args.emplace_back(unix_path(a));
  control_ = std::make_unique<RawConnection>(static_cast<std::uint16_t>(std::stoi(host)));
  if (!control_->send(json::write(json::Value(std::move(args))) + "\n"))
    throw std::runtime_error("cannot reach the forge host");
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads one byte at a time up to the line feed; when read_exact gives nothing before the
  // 20-second deadline, the loop stops with a short or empty line.
  while (auto c = control_->read_exact(1, deadline)) {
    if (*c == "\n") break;
    line += *c;
  }
  // An empty line after a time-out, or any non-digit text from the host, is thrown as the failure
  // reason.
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("fake forge did not start: " + line);
  port_ = std::stoi(line);
}
#else
FakeForge::FakeForge(const std::string& fixtures, const std::vector<std::string>& extra_args) {
  // Port 0 lets the script pick the port, which the constructor reads back from the script's first
  // output line.
  std::vector<std::string> args = {QM_SOURCE_DIR "/tests/fakeforge/fakeforge.py", "--port", "0", "--watch-stdin"};
  for (auto& a : forge_args(fixtures, extra_args)) args.push_back(a);
  process_ = std::make_unique<Process>(Process::start("python3", {.args = args}));
  auto line = process_->read_stdout_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("fake forge did not start: " + process_->stderr_text());
  // std::stoi throws std::invalid_argument when that first line does not start with a number.
  port_ = std::stoi(*line);
}
#endif

// Defaulted here, where Process and RawConnection are complete types, so the unique_ptr members
// can be destroyed and moved.
FakeForge::~FakeForge() = default;
FakeForge::FakeForge(FakeForge&&) noexcept = default;
FakeForge& FakeForge::operator=(FakeForge&&) noexcept = default;

std::string FakeForge::url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

void FakeForge::set_routes(const std::string& routes_json) {
  // Wraps the array as {"routes": [...]}; the answer body is ignored.
  exchange("PUT", "/_fake/routes", fmt::format("{{\"routes\": {}}}", routes_json));
}

std::string FakeForge::requests_json() { return exchange("GET", "/_fake/requests"); }

void FakeForge::clear_requests() { exchange("DELETE", "/_fake/requests"); }

std::string FakeForge::exchange(const std::string& method, const std::string& path, const std::string& body) {
  auto answer =
      test::exchange(static_cast<std::uint16_t>(port_),
                     build_request(method, path, {{"Host", "127.0.0.1"}, {"Connection", "close"}}, body), 20s);
  // A missing answer, including one not complete within 20 seconds, throws instead of giving an
  // empty body; the status code is not checked.
  if (!answer) throw std::runtime_error("no answer from the fake forge to " + method + " " + path);
  return answer->body;
}

}  // namespace qm::test
