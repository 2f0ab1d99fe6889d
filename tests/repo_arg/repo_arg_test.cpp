/*
 * Table tests of RepoArg::parse: a repository argument splits into owner and name at its last two
 * slashes, with everything before them as an optional host, and text without a slash is rejected
 * with a fixed message.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tw-core/src/repo_arg.hpp"

namespace qm::core {
namespace {

TEST(RepoArg, SplitsAtTheLastTwoSlashes) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
    const char* owner;
    const char* name;
    const char* display;
  } cases[] = {
      {"alice/quill", std::nullopt, "alice", "quill", "alice/quill"},
      {"alice/quill.git", std::nullopt, "alice", "quill", "alice/quill"},
      {"alice/quill.git.git", std::nullopt, "alice", "quill.git", "alice/quill.git"},
      {"alice/quill.GIT", std::nullopt, "alice", "quill.GIT", "alice/quill.GIT"},
      {"alice/.git", std::nullopt, "alice", "", "alice/"},
      {"alice/git", std::nullopt, "alice", "git", "alice/git"},
      {"codeberg.org/alice/quill", "codeberg.org", "alice", "quill", "codeberg.org/alice/quill"},
      {"h.example/forge/sub/alice/quill.git", "h.example/forge/sub", "alice", "quill",
       "h.example/forge/sub/alice/quill"},
      {"/", std::nullopt, "", "", "/"},
      {"codeberg.org//quill", "codeberg.org", "", "quill", "codeberg.org//quill"},
      {"/alice/quill", "", "alice", "quill", "/alice/quill"},
  };
  // Each case checks the parsed parts and that to_string and the fmt formatter print the same
  // display form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto arg = RepoArg::parse(c.text);
    ASSERT_TRUE(arg.has_value());
    EXPECT_EQ(arg->host, c.host);
    EXPECT_EQ(arg->owner, c.owner);
    EXPECT_EQ(arg->name, c.name);
    EXPECT_EQ(arg->to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", *arg), c.display);
  }
}

// Empty text and "host:owner" fail too, since only a slash separates the parts.
TEST(RepoArg, ATextWithoutSlashNamesTheExpectedForm) {
  for (const char* text : {"quill", "", "codeberg.org:alice"}) {
    SCOPED_TRACE(text);
    auto arg = RepoArg::parse(text);
    ASSERT_FALSE(arg.has_value());
    EXPECT_EQ(fmt::format("{}", arg.error()), "repo name should be in the format [HOST/]OWNER/NAME");
  }
}

}  // namespace
}  // namespace qm::core
