/*
 * Tests read_store's rejections by their exact message and position, and its accepted results by
 * the store they yield. Each failing document carries one '@' where the reader must stand when it
 * reports; marked() removes the marker and appends "at line L column C" to the expected message.
 * The cases fix which fault wins when a document has several: document order, the tag as soon as
 * it is read, syntax errors before faults among a login's members, and range checks before length.
 * They also cover the nine expires_at elements, the nesting limit, and the object and array forms
 * with repeated keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "tw-client/src/keys.hpp"

namespace qm::tw {
namespace {

// A document with one '@' marking where the reader must stand when it
// reports `message`; gives the document without the marker and the whole
// expected failure text.
std::pair<std::string, std::string> marked(std::string doc, const std::string& message) {
  // Positions are counted in the document with the marker removed, so erasing the '@' shifts
  // nothing before it.
  auto at = doc.find('@');
  EXPECT_NE(at, std::string::npos) << doc;
  doc.erase(at, 1);
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i)
    if (doc[i] == '\n') ++line, line_start = i + 1;
  return {doc, message + " at line " + std::to_string(line) + " column " + std::to_string(at - line_start)};
}

struct Failing {
  const char* doc;
  const char* message;
};

// An accepted document is reported and skipped, because error() may only be read when a value is
// absent.
void expect_failures(std::initializer_list<Failing> cases) {
  for (const auto& c : cases) {
    auto [doc, want] = marked(c.doc, c.message);
    auto got = read_store(doc);
    if (got.has_value()) {
      ADD_FAILURE() << "accepted: " << doc;
      continue;
    }
    EXPECT_EQ(got.error().message(), want) << doc;
  }
}

// A login wrapped into a store, the marker usually past the closing brace
// of "hosts" since the login is its last member.
std::string with_login(const std::string& login, const char* after = "}@}") {
  // The default tail closes the hosts map, places the marker, then closes the store. For example,
  // with_login("X") becomes {"hosts":{"h":X}@} with the marker right after the hosts map.
  return std::string(R"({"hosts":{"h":)") + login + after;
}

// "{}@" expects column 2, the end of the input. The array form [hosts, aliases, default_ssh] is
// checked for length only after its closing bracket.
TEST(StoreReader, TopLevel) {
  expect_failures({
      {"{}@", "missing field `hosts`"},
      {"@", "EOF while parsing a value"},
      {"  \n@", "EOF while parsing a value"},
      {"null@", "invalid type: null, expected struct KeyInfo"},
      {"\"x\"@", "invalid type: string \"x\", expected struct KeyInfo"},
      {"12@", "invalid type: integer `12`, expected struct KeyInfo"},
      {"[]@", "invalid length 0, expected struct KeyInfo with 3 elements"},
      {"[ \n ]@", "invalid length 0, expected struct KeyInfo with 3 elements"},
      {R"([{},{},[],1@])", "trailing characters"},
      {R"([{},{},[],]@)", "trailing comma"},
      {R"({"hosts":{}}x@)", "trailing characters"},
      {R"({"hosts":{},"hosts"@:{}})", "duplicate field `hosts`"},
      {R"({"hosts":{},"aliases":{},"aliases" @:{}})", "duplicate field `aliases`"},
      {R"({"default_ssh":[],"hosts":{},"default_ssh" @:[]})", "duplicate field `default_ssh`"},
      {R"({"aliases":{} }@)", "missing field `hosts`"},
      {R"({"hosts":{}@)", "EOF while parsing an object"},
      {R"({"hosts":{"h":{"type":"OAuth","expires_at":[2024,@)", "EOF while parsing a value"},
      {R"({"hosts":{"h":{"type":"OAuth","expires_at":[2024@)", "EOF while parsing a list"},
      {R"({"hosts":{"h":{"type":"Appl@)", "EOF while parsing a string"},
      {R"({"hosts" {@}})", "expected `:`"},
      {R"({"hosts":{},}@)", "trailing comma"},
      {R"({"hosts":nul}@)", "expected ident"},
  });
}

// The last case shows the array form's members in order: a hosts map, an aliases map, then a
// default_ssh sequence.
TEST(StoreReader, AliasesAndDefaultSsh) {
  expect_failures({
      {R"({"hosts":{},"aliases":null@})", "invalid type: null, expected a map"},
      {R"({"hosts":{},"aliases":@[]})", "invalid type: sequence, expected a map"},
      {R"({"hosts":{},"aliases":{"a":true@}})", "invalid type: boolean `true`, expected a string"},
      {R"({"hosts":{},"default_ssh":@{}})", "invalid type: map, expected a sequence"},
      {R"({"hosts":{},"default_ssh":["a",1@]})", "invalid type: integer `1`, expected a string"},
      {R"({"hosts":null@})", "invalid type: null, expected a map"},
      {R"([{},{"a":"b"},"x"@])", "invalid type: string \"x\", expected a sequence"},
  });
}

// A login is either an object tagged by "type" or an array whose first element is the tag. A bad
// tag is reported right where it is read, before faults among earlier or later members.
TEST(StoreReader, LoginShapeAndTag) {
  expect_failures({
      {R"({"hosts":{"h":5@}})", "invalid type: integer `5`, expected internally tagged enum LoginInfo"},
      {R"({"hosts":{"h":"x"@}})", "invalid type: string \"x\", expected internally tagged enum LoginInfo"},
      {R"({"hosts":{"h":{"name":"n"}@}})", "missing field `type`"},
      {R"({"hosts":{"h":{}@,"i":{}}})", "missing field `type`"},
      {R"({"hosts":{"h":{"type":"oauth"@}}})", "unknown variant `oauth`, expected `Application` or `OAuth`"},
      {R"({"hosts":{"h":{"type":1@}}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"hosts":{"h":{"type":@{}}}})", "invalid type: map, expected variant identifier"},
      {R"({"hosts":{"h":{"type":"OAuth","type" @:"OAuth"}}})", "duplicate field `type`"},
      // The tag is reported as soon as it is read, before later faults.
      {R"({"hosts":{"h":{"name":1,"type":"Bad"@,"name":2}}})",
       "unknown variant `Bad`, expected `Application` or `OAuth`"},
      {R"({"hosts":{"h":[]@}})", "missing field `type`"},
      {R"({"hosts":{"h":["Oauth"@]}})", "unknown variant `Oauth`, expected `Application` or `OAuth`"},
  });
}

// Faults inside a login's members are held until the whole login has been read, then reported at
// its end. In the array form, a short array names the variant's expected length, while a long one
// gives a generic sequence length.
TEST(StoreReader, LoginMembersArePlacedPastTheLogin) {
  // This is a well-formed expires_at, so the five-element case fails only on its extra element.
  const std::string exp = "[2024,1,0,0,0,0,0,0,0]";
  expect_failures({
      {with_login(R"({"type":"OAuth","name":"n","token":"t","refresh_token":"r"})").c_str(),
       "missing field `expires_at`"},
      {with_login(R"({"type":"OAuth","name":"n","refresh_token":"r"})").c_str(), "missing field `token`"},
      {with_login(R"({"type":"Application"})").c_str(), "missing field `name`"},
      {with_login(R"({"type":"Application","name":1,"token":"t"})").c_str(),
       "invalid type: integer `1`, expected a string"},
      {with_login(R"({"name":"a","type":"Application","token":"t","name":"b"})").c_str(), "duplicate field `name`"},
      // Document order: the wrong type before the later duplicate.
      {with_login(R"({"type":"Application","token":null,"name":"a","name":"b"})").c_str(),
       "invalid type: null, expected a string"},
      // Not the last login: just past it and its white space, before the comma.
      {R"({"hosts":{"h":{"type":"Application"}  @,"i":{}}})", "missing field `name`"},
      {"{\"hosts\":{\"h\":{\"type\":\"Application\"}\n  }@\n}", "missing field `name`"},
      {with_login(R"(["Application","n"])").c_str(),
       "invalid length 1, expected struct variant LoginInfo::Application with 2 elements"},
      {with_login(R"(["OAuth","n","t"])").c_str(),
       "invalid length 2, expected struct variant LoginInfo::OAuth with 4 elements"},
      {with_login(R"(["Application","n","t",1])").c_str(), "invalid length 3, expected 2 elements in sequence"},
      {with_login(R"(["OAuth","n","t","r",)" + exp + R"(,{}])").c_str(),
       "invalid length 5, expected 4 elements in sequence"},
      {with_login(R"(["OAuth","n",7,"r"])").c_str(), "invalid type: integer `7`, expected a string"},
      // The whole login must be well-formed, also what the variant ignores.
      {R"({"hosts":{"h":{"type":"Application","name":"n","token":"t","x":[1,}@]}}})", "expected value"},
      {R"({"hosts":{"h":{"type":"Application","name":"n","token":"t","x":"\uz@z"}}})", "invalid escape"},
      // A fault among the members waits for the end of the login, so a later
      // syntax error comes first, before or after the tag.
      {R"({"hosts":{"h":{"name":1,"type":"Application","x":tru}@}})", "expected ident"},
      {R"({"hosts":{"h":{"type":"Application","name":1,"x":[}@]}})", "expected value"},
      {R"({"hosts":{"h":{"token":[],"type":"Application","name":"n","x":"\ud800\u0041@"}}})",
       "lone leading surrogate in hex escape"},
  });
}

TEST(StoreReader, ExpiresAtElements) {
  // Builds a complete OAuth login, so every failure comes from expires_at. The marker from
  // with_login stays just past the hosts map.
  auto oauth = [](const std::string& expires_at) {
    return with_login(R"({"type":"OAuth","name":"n","token":"t","refresh_token":"r","expires_at":)" + expires_at + "}");
  };
  struct Case {
    const char* expires_at;
    const char* message;
  } cases[] = {
      {R"("2024-01-01T00:00:00Z")", "invalid type: string \"2024-01-01T00:00:00Z\", expected an `OffsetDateTime`"},
      {"null", "invalid type: null, expected an `OffsetDateTime`"},
      {"[]", "expected year"},
      {"[2024]", "expected day of year"},
      {"[2024,1]", "expected hour"},
      {"[2024,1,0]", "expected minute"},
      {"[2024,1,0,0]", "expected second"},
      {"[2024,1,0,0,0]", "expected nanosecond"},
      {"[2024,1,0,0,0,0]", "expected offset hours"},
      {"[2024,1,0,0,0,0,0]", "expected offset minutes"},
      {"[2024,1,0,0,0,0,0,0]", "expected offset seconds"},
      {"[2147483648,1,0,0,0,0,0,0,0]", "invalid value: integer `2147483648`, expected i32"},
      {"[-2147483649,1,0,0,0,0,0,0,0]", "invalid value: integer `-2147483649`, expected i32"},
      {"[2024,65536,0,0,0,0,0,0,0]", "invalid value: integer `65536`, expected u16"},
      {"[2024,-1,0,0,0,0,0,0,0]", "invalid value: integer `-1`, expected u16"},
      {"[2024,1,256,0,0,0,0,0,0]", "invalid value: integer `256`, expected u8"},
      {"[2024,1,0,256,0,0,0,0,0]", "invalid value: integer `256`, expected u8"},
      {"[2024,1,0,0,-5,0,0,0,0]", "invalid value: integer `-5`, expected u8"},
      {"[2024,1,0,0,0,4294967296,0,0,0]", "invalid value: integer `4294967296`, expected u32"},
      {"[2024,1,0,0,0,0,128,0,0]", "invalid value: integer `128`, expected i8"},
      {"[2024,1,0,0,0,0,0,-129,0]", "invalid value: integer `-129`, expected i8"},
      {"[2024,1,0,0,0,0,0,0,200]", "invalid value: integer `200`, expected i8"},
      {"[2024,1,1.5,0,0,0,0,0,0]", "invalid type: floating point `1.5`, expected u8"},
      {"[2024,1e2,0,0,0,0,0,0,0]", "invalid type: floating point `100.0`, expected u16"},
      {"[2024,1,\"0\",0,0,0,0,0,0]", "invalid type: string \"0\", expected u8"},
      {"[2024,1,0,0,0,0,0,0,false]", "invalid type: boolean `false`, expected i8"},
      // A bad element is reported before a missing later one.
      {"[2024,70000]", "invalid value: integer `70000`, expected u16"},
      // Range checks, after all nine, in order.
      {"[2023,366,0,0,0,0,0,0,0]", "invalid ordinal, expected an in-range value"},
      {"[2024,0,0,0,0,0,0,0,0]", "invalid ordinal, expected an in-range value"},
      {"[10000,1,0,0,0,0,0,0,0]", "invalid year, expected an in-range value"},
      {"[-10000,400,99,99,99,0,0,0,0]", "invalid year, expected an in-range value"},
      {"[2024,1,24,0,0,0,0,0,0]", "invalid hour, expected an in-range value"},
      {"[2024,1,0,60,0,0,0,0,0]", "invalid minute, expected an in-range value"},
      {"[2024,1,0,0,60,0,0,0,0]", "invalid second, expected an in-range value"},
      {"[2024,1,0,0,0,1000000000,0,0,0]", "invalid nanosecond, expected an in-range value"},
      {"[2024,1,0,0,0,0,26,0,0]", "invalid offset hour, expected an in-range value"},
      {"[2024,1,0,0,0,0,0,-60,0]", "invalid offset minute, expected an in-range value"},
      {"[2024,1,0,0,0,0,0,0,60]", "invalid offset second, expected an in-range value"},
      // The length only after the range checks.
      {"[2024,1,0,0,0,0,0,0,0,0]", "invalid length 10, expected 9 elements in sequence"},
      {"[2023,366,0,0,0,0,0,0,0,\"x\"]", "invalid ordinal, expected an in-range value"},
  };
  // ASSERT_FALSE stops at the first accepted document, so a case that unexpectedly reads no longer
  // hides behind later ones.
  for (const auto& c : cases) {
    auto [doc, want] = marked(oauth(c.expires_at), c.message);
    auto got = read_store(doc);
    ASSERT_FALSE(got.has_value()) << doc;
    EXPECT_EQ(got.error().message(), want) << doc;
  }
}

// Shows that only values inside hosts count against the nesting limit.
TEST(StoreReader, NestingLimit) {
  // For example, nested(3) is "[[[]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // A skipped top-level member may nest without limit.
  EXPECT_TRUE(read_store(R"({"other":)" + nested(1000) + R"(,"hosts":{}})").has_value());
  // Inside a login every value counts: the store, hosts and the login are
  // three levels, so 125 more reach the 128th.
  auto deep = R"({"hosts":{"h":{"x":)" + nested(125) + "}}}";
  // The failure is reported just past the 125th '[', when the 128th level is entered, not at the
  // end of the input.
  auto got = read_store(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "recursion limit exceeded at line 1 column " +
                                       std::to_string(std::string(R"({"hosts":{"h":{"x":)").size() + 125));
  // One level fewer reads successfully, even inside a complete login that ignores the deep member.
  EXPECT_TRUE(read_store(R"({"hosts":{"h":{"type":"Application","name":"n","token":"t","x":)" + nested(124) + "}}}")
                  .has_value());
}

// Sets each field directly, with no range checks, so expected values such as ordinal 366 or
// negative offsets can be written as they are.
time::OffsetDateTime at(std::int32_t y, std::uint16_t ord, std::uint8_t h, std::uint8_t m, std::uint8_t s,
                        std::uint32_t ns, std::int8_t oh, std::int8_t om, std::int8_t os) {
  time::OffsetDateTime t;
  t.year = y, t.ordinal = ord, t.hour = h, t.minute = m, t.second = s, t.nanosecond = ns;
  t.offset = {oh, om, os};
  return t;
}

TEST(StoreReader, ReadsObjectFormWithBothVariants) {
  auto store = read_store(R"({
    "unknown": {"any": [1, 2.5, null, {"deep": [[[]]]}]},
    "default_ssh": ["b", "a", "a"],
    "hosts": {
      "codeberg.org": {"token": "t1", "name": "me", "type": "Application", "refresh_token": "x"},
      "h.example/forge": ["OAuth", "you", "t2", "r2", [2024, 366, 23, 59, 59, 5, 1, -30, 0]],
      "codeberg.org": {"type": "OAuth", "name": "me2", "token": "t3", "refresh_token": "r3",
                       "expires_at": [-9999, 1, 0, 0, 0, 0, -25, 59, 59], "extra": {}},
      "Z": {"type": "Application", "name": "caf\u00e9 \ud83d\ude00", "token": "a\tb"}
    },
    "aliases": {"cb": "codeberg.org", "x": "1", "cb": "h.example/forge"}
  })");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  KeyInfo want;
  // The later login for a repeated host key wins; offsets are sign-adjusted.
  want.hosts.emplace("codeberg.org", LoginInfo::OAuth{"me2", "t3", "r3", at(-9999, 1, 0, 0, 0, 0, -25, -59, -59)});
  want.hosts.emplace("h.example/forge", LoginInfo::OAuth{"you", "t2", "r2", at(2024, 366, 23, 59, 59, 5, 1, 30, 0)});
  want.hosts.emplace("Z", LoginInfo::Application{"caf\xC3\xA9 \xF0\x9F\x98\x80", "a\tb"});
  // The later "cb" replaces the earlier one.
  want.aliases = {{"cb", "h.example/forge"}, {"x", "1"}};
  // default_ssh is a set, so the repeated "a" collapses and the order of the document does not
  // matter.
  want.default_ssh = {"a", "b"};
  EXPECT_EQ(*store, want);
}

// In the array form, aliases and default_ssh may be left off from the end, giving one, two or
// three elements.
TEST(StoreReader, ReadsArrayForms) {
  struct Case {
    const char* doc;
    std::size_t aliases, default_ssh;
  } cases[] = {
      {R"([{"h":["Application","n","t"]}])", 0, 0},
      {R"([{"h":["Application","n","t"]},{"a":"b"}])", 1, 0},
      {R"([{"h":["Application","n","t"]},{"a":"b"},["x","y"]])", 1, 2},
  };
  for (const auto& c : cases) {
    auto store = read_store(c.doc);
    ASSERT_TRUE(store.has_value()) << c.doc << ": " << store.error().message();
    EXPECT_EQ(store->hosts.at("h"), LoginInfo(LoginInfo::Application{"n", "t"}));
    EXPECT_EQ(store->aliases.size(), c.aliases);
    EXPECT_EQ(store->default_ssh.size(), c.default_ssh);
  }
}

// Day 366 exists only in leap years and is 31 December. 2023 is refused, 1900 is refused as a
// century not divisible by 400, and 2000 is accepted because it is divisible by 400.
TEST(StoreReader, AcceptsALeapDayOnlyInALeapYear) {
  auto doc = [](int year) {
    return R"({"hosts":{"h":{"type":"OAuth","name":"n","token":"t","refresh_token":"r",)"
           R"("expires_at":[)" +
           std::to_string(year) + R"(,366,0,0,0,0,0,0,0]}}})";
  };
  auto leap = read_store(doc(2024));
  ASSERT_TRUE(leap.has_value()) << leap.error().message();
  auto date = leap->hosts.at("h").as_oauth()->expires_at.calendar_date();
  EXPECT_EQ(date.month, 12);
  EXPECT_EQ(date.day, 31);
  EXPECT_FALSE(read_store(doc(2023)).has_value());
  EXPECT_FALSE(read_store(doc(1900)).has_value());
  EXPECT_TRUE(read_store(doc(2000)).has_value());
}

}  // namespace
}  // namespace qm::tw
