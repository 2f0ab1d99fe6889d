// The requests the fake forge received, read from its JSON record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/fake_forge.hpp"

namespace qm::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, or the whole URL through a proxy
  std::string path;
  std::string query;
  bool proxied = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

std::vector<RecordedRequest> recorded_requests(FakeForge& forge);

}  // namespace qm::test
