// A keys.json whose OAuth login for the fake forge has expired, and the
// fake's token route that refreshes it: every call then starts a refresh.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/support/fake_forge.hpp"
#include "tests/support/recorded.hpp"
#include "tests/support/temp_home.hpp"

namespace qm::test {

// Gives `home` the expired login and a client id for `forge`'s host.
inline void store_expired_login(const TempHome& home, const FakeForge& forge) {
  const std::string host = fmt::format("127.0.0.1:{}", forge.port());
  home.write_keys(fmt::format(R"({{"hosts": {{"{}": {{"type": "OAuth", "name": "me", "token": "old-access",
    "refresh_token": "old-refresh", "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}}}}}})",
                              host));
  home.write_client_ids(fmt::format("{} client-1\n", host));
}

// The token route, answering "new-access" and "new-refresh" after `delay_ms`.
inline std::string refresh_route(int delay_ms) {
  return fmt::format(R"({{"path": "/login/oauth/access_token", "method": "POST", "delay_ms": {},
    "body_json": {{"access_token": "new-access", "refresh_token": "new-refresh", "token_type": "bearer",
                   "expires_in": 3600}}}})",
                     delay_ms);
}

// Waits until the forge has received a refresh request; false when none
// came within a few seconds.
inline bool wait_for_refresh(FakeForge& forge) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 1000; ++i) {
    for (const RecordedRequest& r : recorded_requests(forge))
      if (r.path == "/login/oauth/access_token") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace qm::test
