// Its own program: the configuration is read once per process.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>
#include <vector>

#include "tests/support/temp_home.hpp"
#include "tw-client/src/ssh_resolve.hpp"
#include "tests/support/posix_compat.hpp"

namespace qm::tw {
namespace {

TEST(GetSshConfig, ReadsTheFileOnceOnFirstUse) {
  test::TempHome home;
  setenv(test::HOME_VARIABLE, home.root().string().c_str(), 1);
  const auto path = home.root() / ".ssh" / "config";
  test::write_file(path, "Host forge\n  HostName first.example\n");

  // Concurrent first callers all see the one stored configuration.
  std::vector<const std::optional<sshconfig::Config>*> seen(8);
  {
    std::vector<std::jthread> callers;
    for (auto& slot : seen) callers.emplace_back([&slot] { slot = &get_ssh_config(); });
  }
  for (const auto* s : seen) EXPECT_EQ(s, seen.front());
  ASSERT_TRUE(get_ssh_config().has_value());

  test::write_file(path, "Host forge\n  HostName second.example\n");
  EXPECT_EQ(get_ssh_config()->query("forge").host_name, "first.example");
  auto u = ssh_url_parse("forge:alice/quill.git");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->href(), "ssh://first.example/alice/quill.git");
}

}  // namespace
}  // namespace qm::tw
