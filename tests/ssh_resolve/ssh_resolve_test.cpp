#include <gtest/gtest.h>

#include "tw-client/src/ssh_resolve.hpp"

namespace qm::tw {
namespace {

constexpr std::string_view CONFIG = R"(Host short
  HostName %h.example.org
Host forge.example
  HostName ssh.forge.example
Host percent
  HostName 100%%.example
Host refused
  HostName "bad host"
Host bracket
  HostName [::1]
Host colon
  HostName h.example:22
)";

TEST(SshUrlParse, RewritesScpFormsAndAppliesHostName) {
  auto config = sshconfig::Config::parse(CONFIG);
  ASSERT_TRUE(config.has_value()) << config.error();
  struct Case {
    const char* text;
    const char* with_config;
    const char* without_config;
  } cases[] = {
      {"ssh://git@forge.example:2222/alice/quill.git?x=1#f", "ssh://git@ssh.forge.example:2222/alice/quill.git?x=1#f",
       "ssh://git@forge.example:2222/alice/quill.git?x=1#f"},
      {"forge.example:alice/quill.git", "ssh://ssh.forge.example/alice/quill.git",
       "ssh://forge.example/alice/quill.git"},
      {"forge.example:", "ssh://ssh.forge.example/", "ssh://forge.example/"},
      {"short:alice/quill:v2", "ssh://short.example.org/alice/quill:v2", "ssh://short/alice/quill:v2"},
      {"git@short:alice/quill.git", "ssh://git@short.example.org/alice/quill.git", "ssh://git@short/alice/quill.git"},
      {"https://forge.example/alice/quill", "https://ssh.forge.example/alice/quill",
       "https://forge.example/alice/quill"},
      {"ssh://percent/x", "ssh://100%.example/x", "ssh://percent/x"},
      {"ssh://bracket/x", "ssh://[::1]/x", "ssh://bracket/x"},
      {"ssh://other.example/x", "ssh://other.example/x", "ssh://other.example/x"},
      // Only the text from the first "@" on loses its first ":".
      {"mailto:someone@short", "ssh://mailto:someone@short.example.org", "ssh://mailto:someone@short"},
      {"file:///srv/repo.git", "file:///srv/repo.git", "file:///srv/repo.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto with = ssh_url_parse(c.text, &*config);
    ASSERT_TRUE(with.has_value()) << with.error().message();
    EXPECT_EQ(with->href(), c.with_config);
    auto without = ssh_url_parse(c.text, nullptr);
    ASSERT_TRUE(without.has_value()) << without.error().message();
    EXPECT_EQ(without->href(), c.without_config);
  }
}

TEST(SshUrlParse, AnEmptyHostIsLookedUpAndNoHostIsNot) {
  auto config = sshconfig::Config::parse("Host *\n  HostName any.example\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  struct Case {
    const char* text;
    const char* href;
  } cases[] = {
      {"ssh:///alice/quill.git", "ssh://any.example/alice/quill.git"},
      {"file:///srv/repo.git", "file://any.example/srv/repo.git"},
      {"ssh:/alice/quill.git", "ssh:/alice/quill.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ssh_url_parse(c.text, &*config);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->href(), c.href);
  }
}

TEST(SshUrlParse, FailsWithTheUrlParsersError) {
  auto config = sshconfig::Config::parse(CONFIG);
  ASSERT_TRUE(config.has_value()) << config.error();
  struct Case {
    const char* text;
    url::ParseError error;
  } cases[] = {
      {"ssh://refused/x", url::ParseError::invalid_domain_character},
      {"ssh://colon/x", url::ParseError::invalid_port},
      {"alice/quill", url::ParseError::relative_url_without_base},
      {"", url::ParseError::relative_url_without_base},
      {"a:b@bad host:x", url::ParseError::invalid_domain_character},
      {"git@bad host:x", url::ParseError::invalid_domain_character},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ssh_url_parse(c.text, &*config);
    ASSERT_FALSE(parsed.has_value()) << parsed->href();
    EXPECT_EQ(parsed.error(), c.error) << parsed.error().message();
  }
}

TEST(RepoUrlHostName, DropsOwnerAndRepository) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://forge.example/alice/quill", "forge.example"},
      {"https://forge.example:8443/alice/quill", "forge.example:8443"},
      {"ssh://git@forge.example:2222/alice/quill.git", "forge.example:2222"},
      {"https://forge.example/prefix/sub/alice/quill/", "forge.example/prefix/sub"},
      {"https://forge.example/alice/quill//", "forge.example/alice"},
      {"https://forge.example/alice", "forge.example"},
      {"https://forge.example/", "forge.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = url::parse(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(repo_url_host_name(*u), c.host);
  }
}

}  // namespace
}  // namespace qm::tw
