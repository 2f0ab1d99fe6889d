/*
 * Tests how the forge API paths are built. `repo_path` puts owner and repo under /api/v1/repos,
 * each as one percent-encoded segment. `encode_segment` escapes every byte outside the unreserved
 * set. The issue paths append a decimal index, or a `state` query taken from the filter.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/forgejo/paths.hpp"

namespace qm::forgejo {
namespace {

// Each case is one owner and repo pair and the exact path expected for it.
TEST(RepoPath, EachNameIsOneEncodedSegment) {
  struct Case {
    // An empty owner still gives a segment, so the path shows a double slash. "..." stays as it is
    // because dots are unreserved. Multi-byte UTF-8 is escaped one byte at a time, and "%" becomes
    // %25, so "%2e" is never treated as already encoded.
    std::string owner, repo, path;
  } cases[] = {
      {"alice", "repo-1.x_y~z", "/api/v1/repos/alice/repo-1.x_y~z"},
      {"a b", "c/d", "/api/v1/repos/a%20b/c%2Fd"},
      {"", "repo", "/api/v1/repos//repo"},
      {"o", "...", "/api/v1/repos/o/..."},
      {"zoë", "日", "/api/v1/repos/zo%C3%AB/%E6%97%A5"},
      {"%2e", "?#&+=", "/api/v1/repos/%252e/%3F%23%26%2B%3D"},
      {"!'()*", "\x01\x7f\xff", "/api/v1/repos/%21%27%28%29%2A/%01%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_path(c.owner, c.repo), c.path);
}

TEST(EncodeSegment, KeepsOnlyTheUnreservedBytes) {
  // Every byte value from 0 to 255 is tried. An escape uses two uppercase hex digits, so 0xff must
  // come out as %FF. Streaming `c` after the check names the byte that failed.
  for (int c = 0; c < 256; ++c) {
    const std::string byte(1, static_cast<char>(c));
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    EXPECT_EQ(encode_segment(byte), unreserved ? byte : fmt::format("%{:02X}", c)) << c;
  }
}

TEST(IssuePaths, IndexInDecimalAndStateAsTheOnlyQueryKey) {
  EXPECT_EQ(issue_path("o", "r", 7), "/api/v1/repos/o/r/issues/7");
  EXPECT_EQ(issue_path("o", "r", 0), "/api/v1/repos/o/r/issues/0");
  EXPECT_EQ(issue_path("o", "r", -1), "/api/v1/repos/o/r/issues/-1");
  // The most negative index must be written in full with its minus sign, with no wrap or clamp.
  EXPECT_EQ(issue_path("o", "r", INT64_MIN), "/api/v1/repos/o/r/issues/-9223372036854775808");
  EXPECT_EQ(issue_list_path("o", "r", IssueStateFilter::open), "/api/v1/repos/o/r/issues?state=open");
  EXPECT_EQ(issue_list_path("o", "r", IssueStateFilter::closed), "/api/v1/repos/o/r/issues?state=closed");
  EXPECT_EQ(issue_list_path("o", "r", IssueStateFilter::all), "/api/v1/repos/o/r/issues?state=all");
}

}  // namespace
}  // namespace qm::forgejo
