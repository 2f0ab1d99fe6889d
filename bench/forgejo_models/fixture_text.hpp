// The model fixtures' text for the benchmarks, as the forge sends it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace qm::bench {

inline std::string fixture_text(const char* name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/forgejo_models/fixtures/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A first page of the forge's issue list: 30 issues.
inline std::string issue_page_text() {
  const std::string one = fixture_text("issue.json");
  std::string page = "[";
  for (int i = 0; i < 30; ++i) page += (i ? "," : "") + one;
  return page + "]";
}

}  // namespace qm::bench
