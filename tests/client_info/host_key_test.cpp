#include <gtest/gtest.h>

#include "lib/url/url.hpp"
#include "tw-client/src/url_resolve.hpp"

namespace qm::tw {
namespace {

TEST(HostKey, IsTheTextFromHostToPathEnd) {
  struct Case {
    const char* url;
    const char* host_key;
    const char* client_id_key;
  } cases[] = {
      {"https://codeberg.org/", "codeberg.org", "codeberg.org"},
      {"https://codeberg.org", "codeberg.org", "codeberg.org"},
      {"https://codeberg.org:443/", "codeberg.org", "codeberg.org"},
      {"https://codeberg.org:8443/", "codeberg.org:8443", "codeberg.org:8443"},
      {"http://codeberg.org:80/", "codeberg.org", "codeberg.org"},
      {"http://codeberg.org:443/", "codeberg.org:443", "codeberg.org:443"},
      {"https://h.example/forge/", "h.example/forge", "h.example/forge"},
      {"https://h.example/forge", "h.example/forge", "h.example/forge"},
      {"https://h.example/forge//", "h.example/forge/", "h.example/forge"},
      {"https://H.Example/", "h.example", "h.example"},
      {"https://user:secret@h.example/?q=1#frag", "h.example", "h.example"},
      {"https://[::1]:3000/", "[::1]:3000", "[::1]:3000"},
      {"http://0x7f.1/", "127.0.0.1", "127.0.0.1"},
      {"https://bücher.example/", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"unix:/run/forge/", "/run/forge", "/run/forge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = url::parse(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(host_name(*u), c.host_key);
    EXPECT_EQ(client_id_key(*u), c.client_id_key);
  }
}

}  // namespace
}  // namespace qm::tw
