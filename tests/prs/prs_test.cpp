/*
 * Tests the lenient reading of a combined commit status. Each modelled member may be missing or
 * null, and unknown members are ignored. A status may also be given as a positional array of
 * context, description, state and target_url. Any member of the wrong type, an unknown state or a
 * duplicate key fails the whole read, with a message naming the token and its line and column.
 * from_response adds a flag saying whether a body is expected, and keeps the body text in the
 * error.
 */
#include <gtest/gtest.h>

#include "tw-core/src/prs.hpp"

namespace qm::core {
namespace {

using forgejo::CommitStatusState;

// Builds a status with only target_url set and every other member absent.
CommitStatusLenient only_url(std::string url) {
  CommitStatusLenient s;
  s.target_url = std::move(url);
  return s;
}

TEST(CombinedStatusLenient, ReadsWhatItModelsAndIgnoresTheRest) {
  // The aggregate order here, context, description, state and target_url, is the same order the
  // positional array form uses.
  CommitStatusLenient full{"ci/build", "Build passed", CommitStatusState::success, "https://ci.example/1"};
  // In "short array", the outer array stands for the combined status itself and its only element
  // is the statuses list. Each inner array fills fields by position, so ["ci/build"] sets only
  // context and [null,null,null,"u"] sets only target_url.
  struct Case {
    const char* name;
    const char* json;
    // nullopt means statuses was missing or null; an empty JSON array gives an empty vector
    // instead.
    std::optional<std::vector<CommitStatusLenient>> statuses;
  } cases[] = {
      {"empty object", "{}", std::nullopt},
      {"null statuses", R"({"statuses": null})", std::nullopt},
      {"empty statuses", R"({"statuses": []})", std::vector<CommitStatusLenient>{}},
      {"only target_url", R"({"statuses": [{"target_url": "not a url"}]})", std::vector{only_url("not a url")}},
      {"extra members ignored",
       R"({"sha": "abc", "total_count": 1, "statuses": [
            {"id": 7, "creator": {"login": "ci"}, "created_at": "2024-01-01T00:00:00Z",
             "context": "ci/build", "description": "Build passed", "status": "success",
             "target_url": "https://ci.example/1", "updated_at": null}],
          "repository": {"id": 1, "nested": [1, [2, {}]]}})",
       std::vector{full}},
      {"null members absent", R"({"statuses": [{"context": null, "status": null}]})",
       std::vector{CommitStatusLenient{}}},
      {"members as an array", R"({"statuses": [["ci/build", "Build passed", "success", "https://ci.example/1"]]})",
       std::vector{full}},
      {"short array leaves the rest absent", R"([[["ci/build"], [null, null, null, "u"]]])",
       std::vector{CommitStatusLenient{"ci/build", {}, {}, {}}, only_url("u")}},
      {"order kept", R"({"statuses": [{"status": "pending"}, {"status": "error"}, {"status": "failure"},
                         {"status": "warning"}]})",
       std::vector{CommitStatusLenient{{}, {}, CommitStatusState::pending, {}},
                   CommitStatusLenient{{}, {}, CommitStatusState::error, {}},
                   CommitStatusLenient{{}, {}, CommitStatusState::failure, {}},
                   CommitStatusLenient{{}, {}, CommitStatusState::warning, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = CombinedStatusLenient::from_json(c.json);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->statuses, c.statuses);
  }
}

// State names are case-sensitive and must be strings, and a fifth positional element is refused as
// trailing characters. The column is where reading stopped: in {"statuses": [], "statuses": []},
// column 27 is the closing quote of the second "statuses".
TEST(CombinedStatusLenient, AnyMisfitFailsTheWholeRead) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"statuses": [{"status": "Success"}]})",
       "unknown variant `Success`, expected one of `pending`, `success`, `error`, `failure`, `warning` at line 1 "
       "column 34"},
      {R"({"statuses": [{"status": 1}]})",
       "invalid type: integer `1`, expected enum CommitStatusState at line 1 column 26"},
      {R"({"statuses": [{"context": "a", "context": "b"}]})", "duplicate field `context` at line 1 column 40"},
      {R"({"statuses": [], "statuses": []})", "duplicate field `statuses` at line 1 column 27"},
      {R"({"statuses": {}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {R"({"statuses": [{"description": 5}]})", "invalid type: integer `5`, expected a string at line 1 column 31"},
      {R"({"statuses": ["x"]})", "invalid type: string \"x\", expected struct CommitStatusLenient at line 1 column 17"},
      {R"({"statuses": [["a", "b", "success", "u", "extra"]]})", "trailing characters at line 1 column 42"},
      {R"("statuses")", "invalid type: string \"statuses\", expected struct CombinedStatusLenient at line 1 column 10"},
      {R"({} {})", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = CombinedStatusLenient::from_json(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.message);
  }
}

// A single status can be read on its own, not only inside a statuses list.
TEST(CommitStatusLenient, ReadsOnItsOwn) {
  auto read = CommitStatusLenient::from_json(R"({"target_url": "u", "status": "warning"})");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, (CommitStatusLenient{{}, {}, CommitStatusState::warning, "u"}));
}

// Builds a response whose body is the only part from_response is expected to read.
httpclient::Response answer(std::string body) {
  httpclient::Response r;
  r.status = 500;  // not looked at
  r.body = std::move(body);
  return r;
}

TEST(CombinedStatusLenient, FromResponse) {
  auto read = CombinedStatusLenient::from_response(answer(R"({"statuses": [{"target_url": "u"}]})"), true);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->statuses, std::vector{only_url("u")});

  // With the flag false, even a valid body gives an empty_response error with a fixed message.
  auto no_body = CombinedStatusLenient::from_response(answer("{}"), false);
  ASSERT_FALSE(no_body.has_value());
  EXPECT_EQ(no_body.error().kind(), forgejo::StructureError::Kind::empty_response);
  EXPECT_EQ(no_body.error().message(), "nothing was returned when a value was expected");

  // With the flag true, an empty body is a JSON error at column 0, and the error keeps the body.
  auto empty = CombinedStatusLenient::from_response(answer(""), true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), forgejo::StructureError::Kind::json);
  EXPECT_EQ(empty.error().message(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(empty.error().body(), "");

  // The error keeps the whole body text next to the message, so the raw answer can be shown.
  auto bad = CombinedStatusLenient::from_response(answer("{\"statuses\": 1}"), true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid type: integer `1`, expected a sequence at line 1 column 14");
  EXPECT_EQ(bad.error().body(), "{\"statuses\": 1}");
}

}  // namespace
}  // namespace qm::core
