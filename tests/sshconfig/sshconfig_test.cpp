#include <gtest/gtest.h>

#include <stdlib.h>

#include "lib/sshconfig/config.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/posix_compat.hpp"

namespace qm::sshconfig {
namespace {

constexpr std::string_view CONFIG = R"(# leading settings apply to every host
User everyone

Host forge
  HostName forge.example.org
  Port 2222

Host *.internal !secret.internal
  HostName=%h.corp.example
  User "build bot"

Host secret.internal
  HostName vault.example

Match host "m?tch*,!matcher" originalhost mat*
  HostName matched.example
Match exec "true"
  HostName never.example
Match all
  HostName fallback.example
  Port 22
  IdentityFile ~/.ssh/id_ed25519 # unknown here, ignored
  SomeFutureKeyword yes
)";

TEST(SshConfig, FirstObtainedValueWins) {
  auto config = Config::parse(CONFIG);
  ASSERT_TRUE(config.has_value()) << config.error();
  struct Case {
    const char* host;
    HostParams params;
  } cases[] = {
      {"forge", {"forge.example.org", 2222, "everyone"}},   {"FORGE", {"forge.example.org", 2222, "everyone"}},
      {"ci.internal", {"%h.corp.example", 22, "everyone"}}, {"secret.internal", {"vault.example", 22, "everyone"}},
      {"match-me", {"matched.example", 22, "everyone"}},    {"matcher", {"fallback.example", 22, "everyone"}},
      {"elsewhere", {"fallback.example", 22, "everyone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(config->query(c.host), c.params);
  }
}

TEST(SshConfig, HostPatterns) {
  auto config = Config::parse("Host a*b?c *.x.y h\\ w\n HostName hit\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  struct Case {
    const char* host;
    bool hit;
  } cases[] = {
      {"abxc", true},  {"aXYZbzc", true}, {"abc", false}, {"abxcd", false},
      {"q.x.y", true}, {"x.y", false},    {"h w", true},  {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(config->query(c.host).host_name.has_value(), c.hit);
  }
}

TEST(SshConfig, RefusesLinesSshWouldRefuse) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Host a\n  HostName \"unterminated\n", "line 2: unterminated quote"},
      {"HostName\n", "line 1: HostName needs a value"},
      {"HostName a b\n", "line 1: garbage at end of line after HostName"},
      {"\n\nPort 70000\n", "line 3: bad port number 70000"},
      {"Port 0\n", "line 1: bad port number 0"},
      {"Port 22x\n", "line 1: bad port number 22x"},
      {"Host\n", "line 1: Host needs at least one pattern"},
      {"Match colour blue\n", "line 1: unsupported Match attribute colour"},
      {"Match host\n", "line 1: Match host needs an argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = Config::parse(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.message);
  }
}

TEST(SshConfig, EmptyAndCommentOnlyFilesSetNothing) {
  for (const char* text : {"", "\n\n", "# nothing\r\n   \t\r\n"}) {
    auto config = Config::parse(text);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->query("any"), HostParams{});
  }
}

// Points HOME at a temporary folder for one test.
class UserConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv(test::HOME_VARIABLE)) saved_ = home;
    setenv(test::HOME_VARIABLE, home_.root().string().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv(test::HOME_VARIABLE, saved_->c_str(), 1);
    else unsetenv(test::HOME_VARIABLE);
  }
  void write_config(const std::string& text) { test::write_file(home_.root() / ".ssh" / "config", text); }

  test::TempHome home_;
  std::optional<std::string> saved_;
};

TEST_F(UserConfig, ReadsTheFileBelowHome) {
  write_config("Host forge\n  HostName forge.example.org\n");
  auto config = read_user_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->query("forge").host_name, "forge.example.org");
}

TEST_F(UserConfig, AMissingOrUnparsableFileIsNoConfiguration) {
  EXPECT_FALSE(read_user_config().has_value());
  write_config("Host forge\n  Port none\n");
  EXPECT_FALSE(read_user_config().has_value());
}

}  // namespace
}  // namespace qm::sshconfig
