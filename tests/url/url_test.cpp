#include <gtest/gtest.h>

#include <string>

#include "lib/url/redact.hpp"
#include "lib/url/url.hpp"

namespace qm::url {
namespace {

Url must_parse(std::string_view text) {
  auto u = parse(text);
  EXPECT_TRUE(u) << text << ": " << (u ? "" : u.error().message());
  return u ? *u : *parse("invalid:");
}

TEST(UrlErrors, AbsoluteUrlMessages) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"   ", "relative URL without a base"},
      {"/api/v1", "relative URL without a base"},
      {"example.org", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"https://example.org:x/", "invalid port number"},
      {"https://example.org:65536/", "invalid port number"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://0x100000000/", "invalid IPv4 address"},
      {"https://[1:2/", "invalid IPv6 address"},
      {"https://[::1::]/", "invalid IPv6 address"},
      {"https://exa mple.org/", "invalid domain character"},
      {"https://ex%25ample/", "invalid domain character"},
      {"https://a<b/", "invalid domain character"},
      {"https://\xC3\xBC%00/", "invalid domain character"},
      {"https://\xEF\xBF\xBD.com/", "invalid international domain name"},
      {"https://xn--a.\xC3\x9F/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_FALSE(u) << c.input << " parsed as " << u->href();
    EXPECT_EQ(u.error().message(), c.message) << c.input;
  }
}

TEST(UrlErrors, ReferenceAgainstOpaqueBase) {
  Url base = must_parse("mailto:someone@example.org");
  auto u = parse("next", base);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "relative URL with a cannot-be-a-base base");
  auto fragment = parse("#top", base);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->href(), "mailto:someone@example.org#top");
}

TEST(UrlErrors, RemainingMessages) {
  EXPECT_EQ(ParseError(ParseError::set_host_on_cannot_be_a_base_url).message(),
            "a cannot-be-a-base URL doesn't have a host to set");
  EXPECT_EQ(ParseError(ParseError::overflow).message(), "URLs more than 4 GB are not supported");
}

TEST(UrlParse, ForgeBaseUrlIsNormalised) {
  struct Case {
    std::string_view input;
    std::string_view href;
  };
  const Case cases[] = {
      {"https://Codeberg.ORG", "https://codeberg.org/"},
      {"  https://codeberg.org/ \n", "https://codeberg.org/"},
      {"HTTPS://codeberg.org:443/forge", "https://codeberg.org/forge"},
      {"http://10.0.0.1:80", "http://10.0.0.1/"},
      {"http://0x7f.1:3000/", "http://127.0.0.1:3000/"},
      {"http://[0:0::1]:8080", "http://[::1]:8080/"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      // U+1F600, "x", U+1D608: the compatibility mapping gives a capital A,
      // which must still be lower-cased.
      {"http://\xF0\x9F\x98\x80x\xF0\x9D\x98\x88/", "http://xn--xa-mo82a/"},
      {"localhost:3000", "localhost:3000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(must_parse(c.input).href(), c.href) << c.input;
    // The text is stable: parsed again, it names the same host key.
    EXPECT_EQ(must_parse(c.href).href(), c.href) << c.input;
  }
}

TEST(UrlRedact, PasswordHiddenOrUserInformationDropped) {
  struct Case {
    std::string_view text;
    std::string_view hidden;
    std::string_view dropped;
  };
  const Case cases[] = {
      {"http://user:secret@host:3000/p?q#f", "http://user:***@host:3000/p?q#f", "http://host:3000/p?q#f"},
      {"https://user@host/", "https://user@host/", "https://host/"},
      {"https://:secret@host/", "https://:***@host/", "https://host/"},
      // The last "@" before the path ends the user information.
      {"http://us@er:se:c@ret@host/a@b", "http://us@er:***@host/a@b", "http://host/a@b"},
      // As typed: without slashes, or a backslash where a slash belongs.
      {"http:user:secret@host", "http:user:***@host", "http:host"},
      {"http:\\\\user:secret@host\\x", "http:\\\\user:***@host\\x", "http:\\\\host\\x"},
      // An "@" after the authority is not user information.
      {"http://host/p@x:y", "http://host/p@x:y", "http://host/p@x:y"},
      {"http://host?u:p@x", "http://host?u:p@x", "http://host?u:p@x"},
      {"http://host:3000/", "http://host:3000/", "http://host:3000/"},
      {"localhost:3000", "localhost:3000", "localhost:3000"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hide_password(c.text), c.hidden) << c.text;
    EXPECT_EQ(drop_user_info(c.text), c.dropped) << c.text;
  }
}

TEST(UrlParse, Components) {
  Url u = must_parse("https://me:secret@Forge.example:8443/a/b?q=1#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_TRUE(u.is_special());
  EXPECT_EQ(u.username(), "me");
  EXPECT_EQ(u.password(), "secret");
  EXPECT_EQ(u.host(), HostKind::domain);
  EXPECT_EQ(u.host_str(), "forge.example");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.port_or_known_default(), 8443);
  EXPECT_EQ(u.path(), "/a/b");
  EXPECT_EQ(u.query(), "q=1");
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_EQ(u.href().substr(0, u.scheme_end()), "https");
  EXPECT_EQ(u.href().substr(u.host_start(), u.host_end() - u.host_start()), "forge.example");
  EXPECT_EQ(u.href().substr(u.path_start()), "/a/b?q=1#frag");

  Url plain = must_parse("http://h/");
  EXPECT_EQ(plain.port(), std::nullopt);
  EXPECT_EQ(plain.port_or_known_default(), 80);
  EXPECT_EQ(plain.password(), std::nullopt);
  EXPECT_EQ(plain.query(), std::nullopt);
  EXPECT_EQ(plain.fragment(), std::nullopt);

  Url empty_parts = must_parse("http://h/?#");
  EXPECT_EQ(empty_parts.query(), "");
  EXPECT_EQ(empty_parts.fragment(), "");

  Url opaque = must_parse("mailto:me@example.org");
  EXPECT_TRUE(opaque.cannot_be_a_base());
  EXPECT_EQ(opaque.host(), HostKind::none);
  EXPECT_EQ(opaque.host_str(), std::nullopt);
  EXPECT_EQ(opaque.path(), "me@example.org");

  EXPECT_EQ(must_parse("http://1.2.3.4/").host(), HostKind::ipv4);
  EXPECT_EQ(must_parse("http://[::1]/").host(), HostKind::ipv6);
  EXPECT_EQ(must_parse("ssh://git@h:22/x").host(), HostKind::opaque);
}

// The zero run chosen for "::": the longest, the first of equal ones, never
// a single zero piece; and the runs at either end.
TEST(UrlIpv6Text, CompressesTheFirstLongestZeroRun) {
  const struct {
    std::array<std::uint16_t, 8> pieces;
    std::string_view text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
      {{1, 2, 3, 4, 5, 6, 0, 8}, "1:2:3:4:5:6:0:8"},
      {{0xFE80, 0, 0, 0, 0xABCD, 0x0EF, 0, 0}, "fe80::abcd:ef:0:0"},
      {{0, 0, 0, 0, 0, 0xffff, 0x0a00, 1}, "::ffff:a00:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv6_text(c.pieces), c.text);
}

TEST(UrlText, FromHostToPathEnd) {
  struct Case {
    std::string_view input;
    std::string_view text;
  };
  const Case cases[] = {
      {"https://codeberg.org", "codeberg.org/"},
      {"https://codeberg.org:443/", "codeberg.org/"},
      {"https://codeberg.org:8443/", "codeberg.org:8443/"},
      {"http://codeberg.org:80/", "codeberg.org/"},
      {"http://codeberg.org:443/", "codeberg.org:443/"},
      {"https://codeberg.org/forge/", "codeberg.org/forge/"},
      {"https://codeberg.org/forge//", "codeberg.org/forge//"},
      {"https://CODEBERG.org/Forge", "codeberg.org/Forge"},
      {"https://user:pw@codeberg.org/forge?x=1#y", "codeberg.org/forge"},
      {"http://[::1]:3000/f", "[::1]:3000/f"},
      {"file:///srv/forge", "/srv/forge"},
      {"mailto:me@example.org?subject=x", "me@example.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).text_from_host_to_path_end(), c.text) << c.input;
}

TEST(UrlText, AroundHostAndPort) {
  struct Case {
    std::string_view input;
    std::string_view before_host;
    std::string_view after_port;
  };
  const Case cases[] = {
      {"ssh://git@codeberg.org:2222/owner/repo.git", "ssh://git@", "/owner/repo.git"},
      {"https://u:p@h.example/x?q#f", "https://u:p@", "/x?q#f"},
      {"https://h.example", "https://", "/"},
      {"sc://h", "sc://", ""},
      {"sc://h:1?q", "sc://", "?q"},
  };
  for (const auto& c : cases) {
    Url u = must_parse(c.input);
    EXPECT_EQ(u.text_before_host(), c.before_host) << c.input;
    EXPECT_EQ(u.text_after_port(), c.after_port) << c.input;
  }
  // Rebuilding around a replacement host gives a URL with only that changed.
  Url u = must_parse("ssh://git@old:2222/o/r?q");
  std::string rebuilt = std::string(u.text_before_host()) + "new.example:22" + std::string(u.text_after_port());
  EXPECT_EQ(must_parse(rebuilt).href(), "ssh://git@new.example:22/o/r?q");
}

TEST(UrlJoin, ForgeRequestPaths) {
  struct Case {
    std::string_view base;
    std::string_view reference;
    std::string_view href;
  };
  const Case cases[] = {
      {"https://h.example/forge/", "/api/v1/user", "https://h.example/api/v1/user"},
      {"https://h.example:8443/forge?x#y", "/api/v1/repos/o/r", "https://h.example:8443/api/v1/repos/o/r"},
      {"https://h.example/forge/", "login/oauth/access_token", "https://h.example/forge/login/oauth/access_token"},
      {"https://h.example/forge", "login/oauth/access_token", "https://h.example/login/oauth/access_token"},
      {"https://h.example/a/b/", "../c/./d", "https://h.example/a/c/d"},
      {"https://h.example/a", "//other.example/p", "https://other.example/p"},
      {"https://h.example/a?q", "?r", "https://h.example/a?r"},
  };
  for (const auto& c : cases) {
    auto joined = must_parse(c.base).join(c.reference);
    ASSERT_TRUE(joined) << c.base << " + " << c.reference;
    EXPECT_EQ(joined->href(), c.href) << c.base << " + " << c.reference;
  }
}

TEST(UrlSetHost, ReplacesOnlyTheHost) {
  Url u = must_parse("ssh://git@alias:2222/o/r.git");
  ASSERT_TRUE(u.set_host("real.example"));
  EXPECT_EQ(u.href(), "ssh://git@real.example:2222/o/r.git");
  EXPECT_EQ(u.host_str(), "real.example");
  EXPECT_EQ(u.text_from_host_to_path_end(), "real.example:2222/o/r.git");

  Url https = must_parse("https://old.example/x");
  ASSERT_TRUE(https.set_host("New.Example:8443"));
  EXPECT_EQ(https.href(), "https://new.example:8443/x");
}

TEST(UrlSetHost, Refusals) {
  Url u = must_parse("https://old.example/x");
  auto r = u.set_host("bad host");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid domain character");
  EXPECT_EQ(u.href(), "https://old.example/x");

  auto empty = u.set_host("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty host");

  Url opaque = must_parse("mailto:me@example.org");
  auto no_host = opaque.set_host("example.org");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message(), "a cannot-be-a-base URL doesn't have a host to set");
  EXPECT_EQ(opaque.href(), "mailto:me@example.org");
}

// Inputs stitched from URL syntax and awkward bytes: parsing never crashes,
// and every URL it produces parses back to itself (serialization is stable).
TEST(UrlParse, GeneratedInputsReparseToThemselves) {
  const std::string_view pieces[] = {
      "http:", "https:",   "file:",        "sc:",     "mailto:",      "/",   "//", "\\",   "?",    "#",    "@",  ":",
      "[",     "]",        "::",           "1.2.3.4", "0x7f",         "%2e", ".",  "..",   "%",    "%zz",  "C|", "a",
      "Ex",    "\xC3\x9F", "\xE2\x98\x83", "\xFF",    "\xED\xA0\x80", " ",   "\t", "\x01", "8080", "xn--", "-"};
  Url base = must_parse("https://user@h.example:8443/a/b/c?q#f");
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    for (int n = next() % 8 + 1; n > 0; --n) input += pieces[(next() >> 8) % std::size(pieces)];
    for (auto result : {parse(input), parse(input, base)}) {
      if (!result) continue;
      auto again = parse(result->href());
      ASSERT_TRUE(again) << input << " gave " << result->href();
      EXPECT_EQ(again->href(), result->href()) << input;
    }
    Url copy = base;
    (void)copy.set_host(input);
    auto reparsed = parse(copy.href());
    ASSERT_TRUE(reparsed) << "host " << input << " gave " << copy.href();
    EXPECT_EQ(reparsed->href(), copy.href());
  }
}

}  // namespace
}  // namespace qm::url
