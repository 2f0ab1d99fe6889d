// The tool argument decoders and their exact messages.
#include <gtest/gtest.h>

#include <thread>

#include "lib/json/parse.hpp"
#include "src/params.hpp"

namespace qm {
namespace {

// Parses the text and returns its top-level object; a parse failure is reported as a test failure
// carrying the text.
json::Object object(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v->as_object();
}

// Gives the decoder's error text, or "<decoded>" on success, so a case that unexpectedly decodes
// fails with a readable difference.
template <class Record>
std::string failure(std::string_view arguments) {
  auto r = Record::decode(object(arguments));
  return r ? std::string("<decoded>") : r.error();
}

// Each row names the record whose decoder runs, the arguments and the exact message.
TEST(Params, DecoderMessages) {
  struct Case {
    std::string (*decode)(std::string_view);
    std::string arguments;
    std::string message;
  };
  // Keys match case-sensitively ("Owner" counts as missing); null is a type error for a required
  // string but counts as absent for the optional state; an integer index never accepts a floating
  // point number, even 1e2, which is shown as 100.0.
  const Case cases[] = {
      {failure<RepoParams>, "{}", "missing field `owner`"},
      {failure<RepoParams>, R"({"owner":"o"})", "missing field `repo`"},
      {failure<RepoParams>, R"({"Owner":"o","repo":"r"})", "missing field `owner`"},
      {failure<RepoParams>, R"({"owner":null,"repo":"r"})", "invalid type: null, expected a string"},
      {failure<RepoParams>, R"({"owner":"o","repo":true})", "invalid type: boolean `true`, expected a string"},
      {failure<RepoParams>, R"({"owner":["o"],"repo":"r"})", "invalid type: sequence, expected a string"},
      {failure<RepoParams>, R"({"owner":{},"repo":"r"})", "invalid type: map, expected a string"},
      // "owner" sorts before "repo", so its failure wins whatever the text order.
      {failure<RepoParams>, R"({"repo":1,"owner":2})", "invalid type: integer `2`, expected a string"},
      {failure<ListIssuesParams>, R"({"owner":"o","repo":"r","state":1})",
       "invalid type: integer `1`, expected a string"},
      {failure<ListIssuesParams>, R"({"owner":"o","state":false})", "invalid type: boolean `false`, expected a string"},
      {failure<ListIssuesParams>, R"({"owner":"o","state":null})", "missing field `repo`"},
      {failure<IssueParams>, R"({"owner":"o","repo":"r"})", "missing field `index`"},
      {failure<IssueParams>, R"({"owner":"o","repo":"r","index":"3"})", "invalid type: string \"3\", expected i64"},
      {failure<IssueParams>, R"({"owner":"o","repo":"r","index":2.5})",
       "invalid type: floating point `2.5`, expected i64"},
      {failure<IssueParams>, R"({"owner":"o","repo":"r","index":1e2})",
       "invalid type: floating point `100.0`, expected i64"},
      {failure<IssueParams>, R"({"owner":"o","repo":"r","index":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {failure<IssueParams>, R"({"owner":"o","repo":"r","index":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {failure<IssueParams>, R"({"owner":"o","repo":"r","index":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {failure<IssueParams>, R"({"owner":"o","repo":"r","index":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {failure<IssueParams>, R"({"owner":"o","repo":"r","index":null})", "invalid type: null, expected i64"},
      {failure<IssueParams>, R"({"owner":1,"repo":"r","index":"x"})", "invalid type: string \"x\", expected i64"},
      {failure<IssueParams>, R"({"owner":"o\"\\\n","repo":"r","index":[]})", "invalid type: sequence, expected i64"},
  };
  // Each case is traced with its arguments, so a failing row is identified in the output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(c.decode(c.arguments), c.message);
  }
}

TEST(Params, DecodesValues) {
  // An empty owner is accepted, non-ASCII text is kept, and unknown keys such as "page" or a
  // differently cased "OWNER" are ignored.
  auto repo = RepoParams::decode(object(R"({"owner":"","repo":"r é","page":[1],"OWNER":1})"));
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->owner, "");
  EXPECT_EQ(repo->repo, "r é");

  // Both ends of the signed 64-bit range decode exactly; one beyond either end fails, as the
  // messages test shows.
  const std::pair<std::string, std::int64_t> indexes[] = {
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX}, {"0", 0}, {"-1", -1}};
  for (const auto& [text, value] : indexes) {
    auto issue = IssueParams::decode(object(R"({"owner":"o","repo":"r","index":)" + text + "}"));
    ASSERT_TRUE(issue) << text;
    EXPECT_EQ(issue->index, value);
  }

  // A null state decodes to an empty optional rather than a missing-field error.
  auto no_state = ListIssuesParams::decode(object(R"({"owner":"o","repo":"r","state":null})"));
  ASSERT_TRUE(no_state);
  EXPECT_FALSE(no_state->state);
  // The state is kept as given: no trimming and no case folding.
  auto closed = ListIssuesParams::decode(object(R"({"owner":"o","repo":"r","state":" Closed "})"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->state, " Closed ");
}

// The schema is built once per thread: repeated calls on one thread return the same object,
// another thread gets its own, equal in content.
TEST(Params, SchemasAreSharedPerThread) {
  auto here = IssueParams::input_schema();
  EXPECT_EQ(here.get(), IssueParams::input_schema().get());
  std::shared_ptr<const json::Object> there;
  std::thread([&] { there = IssueParams::input_schema(); }).join();
  EXPECT_NE(here.get(), there.get());
  EXPECT_EQ(*here, *there);
}

}  // namespace
}  // namespace qm
