// The fake forge (tests/fakeforge/fakeforge.py) as a test fixture: started on
// an ephemeral loopback port, given its routes, asked what it received.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace qm::test {

class RawConnection;

class FakeForge {
 public:
  // With `fixtures`, "body_file" routes read their bodies from that folder.
  // `extra_args` go to the script as they are (--tls-cert, --tls-key).
  explicit FakeForge(const std::string& fixtures = "", const std::vector<std::string>& extra_args = {});
  ~FakeForge();
  FakeForge(FakeForge&&) noexcept;
  FakeForge& operator=(FakeForge&&) noexcept;
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string url() const;

  // Replaces the routes; `routes_json` is the JSON array of routes.
  void set_routes(const std::string& routes_json);
  // The recorded requests as the fake's JSON text.
  std::string requests_json();
  void clear_requests();

  // A plain HTTP/1.1 exchange with the fake (Connection: close); gives the
  // whole answer body.
  std::string exchange(const std::string& method, const std::string& path, const std::string& body = "");

 private:
  std::unique_ptr<Process> process_;
  std::unique_ptr<RawConnection> control_;  // Windows: to the forge host, open while the fake runs
  int port_ = 0;
};

}  // namespace qm::test
