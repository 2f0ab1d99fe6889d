#include <gtest/gtest.h>

#include "tw-client/src/keys.hpp"

namespace qm::tw {
namespace {

TEST(StoreWriter, EmptyStoreIsFiveLines) {
  const std::string want = "{\n  \"hosts\": {},\n  \"aliases\": {},\n  \"default_ssh\": []\n}";
  EXPECT_EQ(want.size(), 55u);
  EXPECT_EQ(write_store(KeyInfo{}), want);
  auto read = read_store(R"({"hosts":{}})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(write_store(*read), want);
}

TEST(StoreWriter, WritesEveryMemberInItsOrder) {
  KeyInfo store;
  time::OffsetDateTime expiry = *time::OffsetDateTime::from_parts(2024, 366, 1, 2, 3, 4, -5, 30, 15);
  store.hosts.emplace("b.example", LoginInfo::Application{"app", "tok"});
  store.hosts.emplace("a.example:3000/x", LoginInfo::OAuth{"me", "t", "r", expiry});
  store.aliases = {{"z", "b.example"}, {"a", "a.example:3000/x"}};
  store.default_ssh = {"ssh.b", "ssh.a"};
  EXPECT_EQ(write_store(store), R"({
  "hosts": {
    "a.example:3000/x": {
      "type": "OAuth",
      "name": "me",
      "token": "t",
      "refresh_token": "r",
      "expires_at": [
        2024,
        366,
        1,
        2,
        3,
        4,
        -5,
        -30,
        -15
      ]
    },
    "b.example": {
      "type": "Application",
      "name": "app",
      "token": "tok"
    }
  },
  "aliases": {
    "a": "a.example:3000/x",
    "z": "b.example"
  },
  "default_ssh": [
    "ssh.a",
    "ssh.b"
  ]
})");
}

TEST(StoreWriter, EscapesOnlyQuotesBackslashesAndControls) {
  KeyInfo store;
  store.hosts.emplace("h", LoginInfo::Application{"caf\xC3\xA9/\x7F", std::string("\"\\\b\t\n\f\r\x01\x1F", 9)});
  auto bytes = write_store(store);
  EXPECT_NE(bytes.find(R"("name": "caf)"
                       "\xC3\xA9"
                       R"(/)"
                       "\x7F"
                       R"(")"),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find(R"("token": "\"\\\b\t\n\f\r\u0001\u001f")"), std::string::npos) << bytes;
  auto back = read_store(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, store);
}

TEST(StoreWriter, ReadingAndSavingGivesTheCanonicalDocument) {
  auto read = read_store(R"({"default_ssh":["b","a","a"],"x":1,
    "hosts":{"k":{"type":"OAuth","expires_at":[2024,1,0,0,0,0,1,-30,0],"refresh_token":"r",
                  "token":"t","name":"n","junk":[]},
             "a":{"type":"Application","name":"n","token":"t","refresh_token":"gone"}},
    "aliases":{"b":"1","a":"2","b":"3"}})");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const std::string canonical = R"({
  "hosts": {
    "a": {
      "type": "Application",
      "name": "n",
      "token": "t"
    },
    "k": {
      "type": "OAuth",
      "name": "n",
      "token": "t",
      "refresh_token": "r",
      "expires_at": [
        2024,
        1,
        0,
        0,
        0,
        0,
        1,
        30,
        0
      ]
    }
  },
  "aliases": {
    "a": "2",
    "b": "3"
  },
  "default_ssh": [
    "a",
    "b"
  ]
})";
  EXPECT_EQ(write_store(*read), canonical);
  auto again = read_store(canonical);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(write_store(*again), canonical);
}

TEST(StoreWriter, KeysSortByBytes) {
  KeyInfo store;
  for (const char* k : {"ab", "a", "B", "\xC3\xA9", "a\x7F"}) store.aliases.emplace(k, "v");
  auto bytes = write_store(store);
  std::vector<std::size_t> at;
  for (const char* k : {"\"B\"", "\"a\"", "\"ab\"", "\"a\x7F\"", "\"\xC3\xA9\""}) at.push_back(bytes.find(k));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << bytes;
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0);
}

}  // namespace
}  // namespace qm::tw
