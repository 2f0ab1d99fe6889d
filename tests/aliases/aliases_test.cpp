/*
 * Tests how KeyInfo::deref_alias rewrites a parsed URL through its alias table. A key may name a
 * host, a host with port, or a host with one path; a match replaces the URL's host and port and
 * keeps user information, path, query and fragment. A URL that matches no key passes through
 * unchanged. The second test checks that an alias which forms no valid host gives the URL parser's
 * error and leaves the store equal to its earlier copy.
 */
#include <gtest/gtest.h>

#include "lib/url/url.hpp"
#include "tw-client/src/keys.hpp"

namespace qm::tw {
namespace {

KeyInfo store_with_aliases() {
  KeyInfo store;
  // q.example:8443 matches only that port, and p.example's alias brings port 3000 to a URL that
  // had none. bad.example's alias holds a space, which no host may contain.
  store.aliases = {
      {"h.example", "alias.example"},       {"p.example", "alias.example:3000"}, {"q.example:8443", "alias.example"},
      {"f.example/forge", "alias.example"}, {"bad.example", "bad host"},
  };
  return store;
}

TEST(DerefAlias, ReplacesHostAndPortOfAMatchingHostKey) {
  struct Case {
    const char* url;
    const char* resolved;
  } cases[] = {
      // No alias: nothing changes, user information and port included.
      {"https://user:pw@other.example:8443/x?q=1#f", "https://user:pw@other.example:8443/x?q=1#f"},
      {"https://user:pw@h.example/?q=1#f", "https://user:pw@alias.example/?q=1#f"},
      {"ssh://git@h.example", "ssh://git@alias.example"},
      {"https://p.example/", "https://alias.example:3000/"},
      {"https://q.example:8443/", "https://alias.example/"},
      {"https://q.example/", "https://q.example/"},
      // One trailing "/" is not part of the key; the path stays.
      {"https://f.example/forge/", "https://alias.example/forge/"},
      {"https://f.example/forge", "https://alias.example/forge"},
      // The key covers the whole path, so a longer one does not match.
      {"https://h.example/alice/quill", "https://h.example/alice/quill"},
      {"https://f.example/forge/alice", "https://f.example/forge/alice"},
  };
  const KeyInfo store = store_with_aliases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = url::parse(c.url);
    ASSERT_TRUE(u.has_value());
    auto resolved = store.deref_alias(*u);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    // href() serialises the result again, so the expected strings also pin that serialisation.
    EXPECT_EQ(resolved->href(), c.resolved);
  }
}

TEST(DerefAlias, AnAliasThatFormsNoUrlFailsAndLeavesTheStoreAlone) {
  const KeyInfo store = store_with_aliases();
  const KeyInfo before = store;
  auto resolved = store.deref_alias(*url::parse("https://bad.example/"));
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), url::ParseError::invalid_domain_character);
  EXPECT_EQ(store, before);
}

}  // namespace
}  // namespace qm::tw
