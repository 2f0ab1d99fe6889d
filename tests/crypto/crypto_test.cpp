#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/crypto/crypto.hpp"

namespace qm::crypto {
namespace {

std::string hex(const Sha256Digest& digest) {
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Bytes that are not text, a zero among them, count like any other.
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    auto digest = sha256(c.input);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(hex(*digest), c.digest) << c.input.substr(0, 60);
  }
}

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  std::vector<unsigned char> first(1000, 0), second(1000, 0);
  ASSERT_TRUE(random_bytes(first));
  ASSERT_TRUE(random_bytes(second));
  EXPECT_NE(first, second);
  // The tail is written too, not only a first chunk.
  EXPECT_FALSE(std::all_of(first.end() - 32, first.end(), [](unsigned char b) { return b == 0; }));
  EXPECT_TRUE(random_bytes({}));
}

TEST(EqualConstantTime, ComparesEveryByteAndTheLength) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"same bytes", "same bytes", true},
      {"Xame bytes", "same bytes", false},
      {"same byteX", "same bytes", false},
      {"same", "same bytes", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_constant_time(bytes(c.a), bytes(c.b)), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace qm::crypto
