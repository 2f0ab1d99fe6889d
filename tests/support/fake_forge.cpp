#include "tests/support/fake_forge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace qm::test {

FakeForge::FakeForge(const std::string& fixtures, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {QM_SOURCE_DIR "/tests/fakeforge/fakeforge.py", "--port", "0", "--watch-stdin"};
  if (!fixtures.empty()) {
    args.push_back("--fixtures");
    args.push_back(fixtures);
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<Process>(Process::start("python3", {.args = args}));
  auto line = process_->read_stdout_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("fake forge did not start: " + process_->stderr_text());
  port_ = std::stoi(*line);
}

std::string FakeForge::url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

void FakeForge::set_routes(const std::string& routes_json) {
  exchange("PUT", "/_fake/routes", fmt::format("{{\"routes\": {}}}", routes_json));
}

std::string FakeForge::requests_json() { return exchange("GET", "/_fake/requests"); }

void FakeForge::clear_requests() { exchange("DELETE", "/_fake/requests"); }

std::string FakeForge::exchange(const std::string& method, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot reach the fake forge");
  }
  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}", method,
                  path, body.size(), body);
  size_t done = 0;
  while (done < request.size()) {
    ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto split = answer.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : answer.substr(split + 4);
}

}  // namespace qm::test
