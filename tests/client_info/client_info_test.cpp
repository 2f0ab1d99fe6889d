#include "tw-client/src/client_info.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <stdlib.h>

#include <set>

#include "lib/runtime/runtime.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/posix_compat.hpp"

namespace qm::tw {
namespace {

TEST(ClientInfoFile, Parses) {
  struct Case {
    const char* name;
    std::string text;
    ClientInfoMap want;
  } cases[] = {
      {"empty", "", {}},
      {"comments and blanks only", "# a comment\n\n   \n#\n", {}},
      {"comment after the id", "h.example   id-1 # note\n", {{"h.example", "id-1"}}},
      {"third word ignored", "h.example id-1 extra words", {{"h.example", "id-1"}}},
      {"later line wins", "h.example id-1\nother id-2\nh.example id-3\n", {{"h.example", "id-3"}, {"other", "id-2"}}},
      {"crlf", "a 1\r\nb 2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"unicode white space",
       "\xE3\x80\x80"
       "a\t1\xC2\xA0x\nb\xE3\x80\x80"
       "2\xE2\x80\xA8",
       {{"a", "1"}, {"b", "2"}}},
      {"hash ends a word", "a 1#2\n", {{"a", "1"}}},
      {"kept as written", "H.Example/Forge/ ID\n", {{"H.Example/Forge/", "ID"}}},
      {"no final line feed", "a 1", {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = parse_client_info_file(c.text);
    ASSERT_TRUE(map.has_value()) << map.error().message();
    EXPECT_EQ(*map, c.want);
  }
}

TEST(ClientInfoFile, HostWithoutIdFailsNamingTheLine) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"h.example\n", "missing client id on line 1"},
      {"# comment\n\nh.example\nother id\n", "missing client id on line 3"},
      {"a 1\r\nb 2\r\nh.example#x id\n", "missing client id on line 3"},
      {"a 1\n\n\n\n\n\n\n\n\nb \xC2\xA0 \n", "missing client id on line 10"},
  };
  for (const auto& c : cases) {
    auto map = parse_client_info_file(c.text);
    ASSERT_FALSE(map.has_value()) << c.text;
    EXPECT_EQ(map.error().message(), c.message);
  }
}

// A lower-case hyphenated UUID of version 4.
bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (s[i] == '-')) return false;
    if (!hyphen && !std::isdigit(static_cast<unsigned char>(s[i])) && (s[i] < 'a' || s[i] > 'f')) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Any entry will do: packagers replace the table.
const std::string builtin_host(BUILTIN_CLIENT_IDS.front().host);
const std::string builtin_id(BUILTIN_CLIENT_IDS.front().client_id);

bool is_bare_host(std::string_view s) {
  return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string_view::npos;
}

TEST(BuiltinClientIds, HaveTheirDocumentedForm) {
  std::set<std::string_view> hosts;
  for (const auto& e : BUILTIN_CLIENT_IDS) {
    EXPECT_TRUE(is_bare_host(e.host)) << e.host;
    EXPECT_TRUE(is_uuid_v4(e.client_id)) << e.client_id;
    EXPECT_TRUE(hosts.insert(e.host).second) << "twice: " << e.host;
  }
  EXPECT_EQ(builtin_client_id(builtin_host), builtin_id);
  EXPECT_EQ(builtin_client_id(builtin_host + ":8443"), std::nullopt);
  EXPECT_EQ(builtin_client_id(builtin_host + "/forge"), std::nullopt);
  EXPECT_EQ(builtin_client_id(builtin_host + "."), std::nullopt);
  std::string upper = builtin_host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != builtin_host) {
    EXPECT_EQ(builtin_client_id(upper), std::nullopt);
  }
}

// HOME and the XDG folders of this process point into a temporary home.
class FindClientId : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : home_.env()) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  std::filesystem::path config_dir() const { return home_.client_ids_path().parent_path(); }

  test::TempHome home_;
};

TEST_F(FindClientId, FileWinsThenBuiltinThenNothing) {
  const std::string& b = builtin_host;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no client_ids file
    std::string key;
    std::optional<std::string> want;
  } cases[] = {
      {"no file, builtin host", std::nullopt, b, builtin_id},
      {"no file, unknown host", std::nullopt, "h.example", std::nullopt},
      {"file names the host", b + " mine\n", b, "mine"},
      {"file lacks the host", "h.example mine\n", b, builtin_id},
      {"port only in the file", "h.example:3000 mine\n", "h.example:3000", "mine"},
      {"not UTF-8 is passed over", b + " m\xFF\n", b, builtin_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_dir());
    if (c.file) home_.write_client_ids(*c.file);
    auto got = find_client_id(config_dir(), c.key);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(find_client_id(std::nullopt, builtin_host).value(), builtin_id);
}

TEST_F(FindClientId, UnreadableFileIsPassedOver) {
  std::filesystem::create_directories(config_dir() / "client_ids");  // a folder, not a file
  EXPECT_EQ(find_client_id(config_dir(), builtin_host).value(), builtin_id);
}

TEST_F(FindClientId, BrokenFileFailsEvenForABuiltinHost) {
  home_.write_client_ids("# ids\n" + builtin_host + "\n");
  auto got = find_client_id(config_dir(), builtin_host);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "missing client id on line 2");
}

TEST_F(FindClientId, AsyncLookupUsesTheConfigFolderAndClientIdKey) {
  home_.write_client_ids("h.example/forge id-forge\n");
  auto rt = runtime::Runtime::build();
  ASSERT_TRUE(rt.has_value());
  auto base = url::parse("https://h.example/forge//");
  ASSERT_TRUE(base.has_value());
  std::optional<std::string> got;
  auto done = (*rt)->block_on([&]() -> boost::asio::awaitable<Result<void>> {
    QM_CO_TRY(got, co_await get_client_info_for(*base));
    co_return Result<void>{};
  }());
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(got, "id-forge");
}

}  // namespace
}  // namespace qm::tw
