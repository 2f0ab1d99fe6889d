/*
 * Checks the forge models against fixture answers: each record decodes from a JSON tree, or
 * streams from text, and is then written as pretty JSON. Helpers load fixtures under QM_SOURCE_DIR
 * and walk a tree by slash path. They wrap each model either as a Roundtrip or as two Roads, the
 * pull reader and parse-then-decode, so the tests can compare them. A table of every record lists
 * its members in written order and names the required ones, and the member tests loop over it. The
 * edge-case tables change one member of a fixture, then expect either a written line or an exact
 * error message whose path names that member.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/forgejo/models.hpp"
#include "lib/forgejo/record.hpp"
#include "lib/json/parse.hpp"
#include "lib/json/writer.hpp"

namespace {

namespace fj = qm::forgejo;
using qm::json::Value;

std::string read_file(const std::string& name) {
  // The name is relative to the fixtures folder. Binary mode keeps the bytes as they are,
  // including the newlines compared by `expected_text`.
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/forgejo_models/fixtures/" + name, std::ios::binary);
  // A missing file fails the test under its name, but still returns empty text so the caller goes
  // on.
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An expected output file holds the text plus the final newline of the file.
std::string expected_text(const std::string& name) {
  std::string text = read_file(name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Value parse(std::string_view text) {
  auto v = qm::json::parse(text);
  // On a parse failure the test fails showing the text, and a default `Value` is returned so later
  // checks run and fail on their own.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

Value fixture(const std::string& name) { return parse(read_file(name)); }

// The object at a slash-separated path of member names and array positions.
Value& at(Value& v, std::string_view path) {
  Value* cur = &v;
  while (!path.empty()) {
    // Drops the leading slash, so every path must start with '/'. An empty path skips the loop and
    // returns `v` itself, as the table's "" paths expect.
    path.remove_prefix(1);
    auto end = path.find('/');
    std::string step(path.substr(0, end));
    // The last step has no slash after it, so the rest becomes empty and the loop ends. For
    // example "/assets/0" picks the member "assets" and then element 0.
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
    if (cur->is_array()) {
      // Inside an array the step is a decimal position. Both `.at` calls throw when the step is
      // missing, so a path must name something the fixture holds.
      cur = &cur->as_array().at(std::stoul(step));
    } else {
      cur = &cur->as_object().at(step);
    }
  }
  return *cur;
}

// Decodes with the model of T and writes the result pretty.
using Roundtrip = std::function<qm::Result<std::string>(const Value&)>;

template <class T>
qm::Result<std::string> roundtrip(const Value& v) {
  // The record layer's own decoder. Its error passes through unchanged so that tests can compare
  // messages.
  auto decoded = fj::record::decode<T>(v);
  if (!decoded) return std::unexpected(decoded.error());
  return fj::record::pretty(*decoded);
}

// The public road of a tool body: decode, then write pretty.
template <class T>
qm::Result<std::string> written(qm::Result<T> decoded) {
  // Goes through the public `to_pretty_json`, unlike `roundtrip`, which uses `record::pretty`.
  if (!decoded) return std::unexpected(decoded.error());
  return fj::to_pretty_json(*decoded);
}

// Each fixture goes through its public decoder, and the written text must match the expected file
// with its final newline trimmed.
TEST(ModelRoundtrip, RealisticAnswersWriteTheExpectedText) {
  struct Case {
    const char* input;
    const char* expected;
    Roundtrip run;
  };
  const Case cases[] = {
      {"user.json", "user.expected.json", [](const Value& v) { return written(fj::decode_user(v)); }},
      {"repository.json", "repository.expected.json", [](const Value& v) { return written(fj::decode_repository(v)); }},
      {"issue.json", "issue.expected.json", [](const Value& v) { return written(fj::decode_issue(v)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto text = c.run(fixture(c.input));
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, expected_text(c.expected));
  }
}

// A tool result carries the text as a JSON string literal, written in the
// same pass as the text: exactly the text, escaped.
TEST(ModelRoundtrip, TextAsStringLiteralIsTheTextEscaped) {
  auto escaped = [](const std::string& text) {
    std::string out;
    qm::json::write_string(out, text);
    return out;
  };
  const auto user = fj::decode_user(fixture("user.json")).value();
  const auto repo = fj::decode_repository(fixture("repository.json")).value();
  const auto issue = fj::decode_issue(fixture("issue.json")).value();
  // Two copies of one issue, to check the string form of a list as well as of single records.
  const std::vector<fj::Issue> list{issue, issue};
  EXPECT_EQ(fj::to_pretty_json_string(user), escaped(fj::to_pretty_json(user)));
  EXPECT_EQ(fj::to_pretty_json_string(repo), escaped(fj::to_pretty_json(repo)));
  EXPECT_EQ(fj::to_pretty_json_string(issue), escaped(fj::to_pretty_json(issue)));
  EXPECT_EQ(fj::to_pretty_json_string(list), escaped(fj::to_pretty_json(list)));
  // An empty list writes "[]", which as a string literal is "[]" inside quotes.
  EXPECT_EQ(fj::to_pretty_json_string(std::vector<fj::Issue>{}), "\"[]\"");
}

TEST(ModelRoundtrip, IssueListKeepsOrderAndWritesEmptyAsBrackets) {
  auto write_list = [](std::string_view text) { return written(fj::decode_issue_list(parse(text))); };
  // An empty array decodes to an empty list and writes bare brackets with no newline inside.
  EXPECT_EQ(write_list("[]").value(), "[]");

  Value issue = fixture("issue.json");
  Value second = issue;
  // The second issue gets a different number so that a swapped order would show in the text.
  at(second, "/number") = Value(13);
  Value list(qm::json::Array{issue, second});
  auto text = written(fj::decode_issue_list(list));
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // The list holds each issue's own text, one level deeper, in the forge's order.
  auto indented = [](const std::string& one) {
    // Indents the first line and every line after a newline by two spaces, as the list writer
    // nests each element.
    std::string out = "  ";
    for (char c : one) {
      out += c;
      if (c == '\n') out += "  ";
    }
    return out;
  };
  // The elements are joined by ",\n", with the brackets on their own lines.
  EXPECT_EQ(*text, "[\n" + indented(written(fj::decode_issue(issue)).value()) + ",\n" +
                       indented(written(fj::decode_issue(second)).value()) + "\n]");

  // "merged" is not a known issue state. The error path starts with the element's position, [1],
  // then names the member.
  at(second, "/state") = Value("merged");
  auto bad = fj::decode_issue_list(Value(qm::json::Array{issue, second}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "`[1].state`: not one of the known values");

  // An object where a list is expected fails at the root, which the message calls "the answer".
  auto not_list = write_list(R"({"id": 1})");
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().message(), "the answer: expected an array");
}

// Every record's members, in order, as the forge client's model lists them;
// `required` are the URL and date-time members, which an answer must carry.
struct RecordCase {
  const char* record;
  const char* fixture;
  const char* path;  // where a full example of the record sits in the fixture
  Roundtrip run;
  // The pretty text of a default-constructed record. Every table test compares against it or
  // derives from its shape.
  std::string empty_text;
  // The order here is the order the record writes its members in, and
  // `EmptyRecordWritesEveryMemberAsNullInOrder` checks exactly that.
  std::vector<std::string> members;
  std::set<std::string> required;
};

// Space-separated names as a list.
std::vector<std::string> split_names(std::string_view names) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < names.size();) {
    // When no space is left, `find` returns npos and `min` clamps it to the end. An empty string
    // never enters the loop, so "" means no names, and no required members.
    const auto end = std::min(names.find(' ', start), names.size());
    out.emplace_back(names.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A row of the table; the record's decoder and empty text come from its type.
template <class T>
RecordCase record_case(const char* record, const char* fixture, const char* path, std::string_view members,
                       std::string_view required) {
  // The required names become a set, so that the member tests can look each one up with
  // `contains`.
  std::vector<std::string> required_list = split_names(required);
  return {record,
          fixture,
          path,
          roundtrip<T>,
          fj::record::pretty(T{}),
          split_names(members),
          {required_list.begin(), required_list.end()}};
}

const std::vector<RecordCase>& record_cases() {
  // Built once on first use and shared by every member test. An empty path means the record is the
  // whole fixture, while a path such as "/repo_transfer/teams/0" picks a nested example out of a
  // larger answer.
  static const std::vector<RecordCase> cases = {
      record_case<fj::User>("User", "user.json", "",
                            "active avatar_url created description email followers_count following_count full_name "
                            "html_url id is_admin language last_login location login login_name prohibit_login "
                            "pronouns restricted source_id starred_repos_count visibility website",
                            "avatar_url created html_url last_login"),
      record_case<fj::Repository>(
          "Repository", "repository.json", "",
          "allow_fast_forward_only_merge allow_merge_commits allow_rebase allow_rebase_explicit "
          "allow_rebase_update allow_squash_merge archived archived_at avatar_url clone_url "
          "created_at default_allow_maintainer_edit default_branch "
          "default_delete_branch_after_merge default_merge_style default_update_style description "
          "empty external_tracker external_wiki fork forks_count full_name globally_editable_wiki "
          "has_actions has_issues has_packages has_projects has_pull_requests has_releases "
          "has_wiki has_wiki_contents html_url id ignore_whitespace_conflicts internal "
          "internal_tracker language languages_url link mirror mirror_interval mirror_updated "
          "name object_format_name open_issues_count open_pr_counter original_url owner parent "
          "permissions private release_counter repo_transfer size ssh_url stars_count template "
          "topics updated_at url watchers_count website wiki_branch wiki_clone_url wiki_ssh_url",
          "archived_at avatar_url clone_url created_at html_url languages_url mirror_updated "
          "original_url ssh_url updated_at url"),
      record_case<fj::Issue>("Issue", "issue.json", "",
                             "assets assignee assignees body closed_at comments created_at due_date html_url id "
                             "is_locked labels milestone number original_author original_author_id pin_order "
                             "pull_request ref repository state title updated_at url user",
                             "closed_at created_at due_date html_url updated_at url"),
      record_case<fj::Attachment>("Attachment", "issue.json", "/assets/0",
                                  "browser_download_url created_at download_count id name size type uuid",
                                  "browser_download_url created_at"),
      record_case<fj::Label>("Label", "issue.json", "/labels/0", "color description exclusive id is_archived name url",
                             "url"),
      record_case<fj::Milestone>("Milestone", "issue.json", "/milestone",
                                 "closed_at closed_issues created_at description due_on id open_issues state title "
                                 "updated_at",
                                 "closed_at created_at due_on updated_at"),
      record_case<fj::PullRequestMeta>("PullRequestMeta", "issue.json", "/pull_request",
                                       "draft html_url merged merged_at", "html_url merged_at"),
      record_case<fj::RepositoryMeta>("RepositoryMeta", "issue.json", "/repository", "full_name id name owner", ""),
      record_case<fj::ExternalTracker>("ExternalTracker", "repository.json", "/external_tracker",
                                       "external_tracker_format external_tracker_regexp_pattern external_tracker_style "
                                       "external_tracker_url",
                                       "external_tracker_url"),
      record_case<fj::ExternalWiki>("ExternalWiki", "repository.json", "/external_wiki", "external_wiki_url",
                                    "external_wiki_url"),
      record_case<fj::InternalTracker>(
          "InternalTracker", "repository.json", "/internal_tracker",
          "allow_only_contributors_to_track_time enable_issue_dependencies enable_time_tracker", ""),
      record_case<fj::Permission>("Permission", "repository.json", "/permissions", "admin pull push", ""),
      record_case<fj::RepoTransfer>("RepoTransfer", "repository.json", "/repo_transfer", "doer recipient teams", ""),
      record_case<fj::Team>("Team", "repository.json", "/repo_transfer/teams/0",
                            "can_create_org_repo description id includes_all_repositories name organization "
                            "permission units units_map",
                            ""),
      record_case<fj::Organization>(
          "Organization", "repository.json", "/repo_transfer/teams/0/organization",
          "avatar_url description email full_name id location name repo_admin_change_team_access "
          "username visibility website",
          "avatar_url"),
  };
  return cases;
}

// A model's two roads from an answer's text: what the client reads
// (straight from the pull reader, or through the tree when that gives up),
// and the parsed tree decoded; and whether the first road did not give up.
struct Roads {
  std::function<qm::Result<std::string>(std::string_view)> from_text;
  std::function<qm::Result<std::string>(std::string_view)> through_tree;
  std::function<bool(std::string_view)> streams;
};

template <class T>
Roads roads(qm::Result<T> (*read)(std::string_view), qm::Result<T> (*decode)(const Value&)) {
  // `from_text` reads straight from text. `through_tree` parses first and returns the parse error
  // unchanged when that fails, so both roads can report malformed text in the same way.
  return {[read](std::string_view text) { return written(read(text)); },
          [decode](std::string_view text) -> qm::Result<std::string> {
            auto value = qm::json::parse(text);
            if (!value) return std::unexpected(value.error());
            return written(decode(*value));
          },
          [](std::string_view text) {
            // `streams` tries the record's pull reader on its own. It is true only when
            // `stream_value` accepts the value and `end` finds nothing left after it, meaning the
            // text was read without falling back to the tree.
            qm::json::Reader r(text);
            T out;
            return fj::record::stream_value(r, out) && r.end().has_value();
          }};
}

Roads roads_of(std::string_view fixture_name) {
  // The fixture name picks the model. Any other name, such as "list", gives the issue list.
  if (fixture_name == "user.json") return roads(fj::read_user, fj::decode_user);
  if (fixture_name == "repository.json") return roads(fj::read_repository, fj::decode_repository);
  if (fixture_name == "issue.json") return roads(fj::read_issue, fj::decode_issue);
  return roads(fj::read_issue_list, fj::decode_issue_list);
}

// The same text or the same failure, byte for byte, from both roads.
void expect_same_on_both_roads(const Roads& r, std::string_view text) {
  auto streamed = r.from_text(text);
  auto tree = r.through_tree(text);
  // On a mismatch, shows the error of whichever side failed. If `streamed` succeeded then `tree`
  // is the one holding an error.
  ASSERT_EQ(streamed.has_value(), tree.has_value()) << (streamed ? tree.error().message() : streamed.error().message());
  if (tree) {
    EXPECT_EQ(*streamed, *tree);
  } else {
    // Both the message and the list of causes must match, not just the fact that both failed.
    EXPECT_EQ(streamed.error().message(), tree.error().message());
    EXPECT_EQ(streamed.error().causes(), tree.error().causes());
  }
}

// `text` with `insert` placed just after its first opening brace.
std::string after_first_brace(std::string text, std::string_view insert) {
  // The text must hold a '{'. The inserted member comes before every original member, so under
  // last-wins the original value still counts.
  text.insert(text.find('{') + 1, insert);
  return text;
}

// `text` with the value of its first member `key` replaced by `value`; the
// old value stays under a name that no model knows.
std::string with_member(std::string text, std::string_view key, std::string_view value) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  // For example, `key` "id" with `value` "\"x\"" turns `"id": 5` into `"id": "x", "was_id": 5`.
  // The old value stays in the text, so it is still checked as JSON.
  text.replace(text.find(quoted), quoted.size(),
               quoted + ": " + std::string(value) + ", \"was_" + std::string(key) + "\"");
  return text;
}

// `text` with the first member `key` named `name` instead.
std::string renamed(std::string text, std::string_view key, std::string_view name) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  // Only the key's text changes. With an escaped name, the decoded key stays the same.
  return text.replace(text.find(quoted), quoted.size(), "\"" + std::string(name) + "\"");
}

TEST(ModelReadFromText, SameResultAsTheTreeRoad) {
  const std::string issue = read_file("issue.json");
  // 200 nested empty arrays, deeper than the reader's nesting limit, as the case using it says.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* name;
    const char* model;  // a fixture name, or "list" for the issue list
    std::string text;
    // The cases that leave this false are the ones whose text must go through the tree, or fail,
    // rather than stream.
    bool streams = false;  // read without the tree
  };
  // For "misfit then malformed text", cutting the text at 200 bytes leaves a misfit followed by
  // truncated JSON. Both roads must report the same one of the two.
  const Case cases[] = {
      // Members in the forge's order, nested records, arrays of records.
      {"user as sent", "user.json", read_file("user.json"), true},
      {"repository as sent", "repository.json", read_file("repository.json"), true},
      {"issue as sent", "issue.json", issue, true},
      {"issue list", "list", "[" + issue + ",\n" + issue + "]", true},
      {"empty issue list", "list", " [ ] ", true},
      {"repository compact, in byte order", "repository.json", qm::json::write(fixture("repository.json")), true},
      // A member given twice: the last one counts.
      {"duplicate member", "user.json", after_first_brace(read_file("user.json"), R"("login": "first",)")},
      {"duplicate nested record", "repository.json",
       after_first_brace(read_file("repository.json"), R"("owner": {"login": 5},)")},
      {"escaped key given twice", "user.json", after_first_brace(read_file("user.json"), R"("\u0066ull_name": "y",)")},
      {"escaped key", "user.json", renamed(read_file("user.json"), "full_name", R"(\u0066ull_name)"), true},
      {"unknown member first", "repository.json", after_first_brace(read_file("repository.json"), R"("zz": 1,)"), true},
      // Dropped members are still checked as text.
      {"lone surrogate in a dropped member", "user.json",
       after_first_brace(read_file("user.json"), R"("extra": "\ud800",)")},
      {"invalid UTF-8 in a dropped member", "user.json",
       after_first_brace(read_file("user.json"), "\"extra\": \"\xff\",")},
      {"huge number in a dropped member", "user.json", after_first_brace(read_file("user.json"), R"("extra": 1e999,)")},
      {"nesting past the limit in a dropped member", "user.json",
       after_first_brace(read_file("user.json"), "\"extra\": " + deep + ",")},
      // Misfits: the first member in the model's order decides, wherever
      // the answer puts it.
      {"two misfits, the later one first in the text", "user.json",
       with_member(with_member(read_file("user.json"), "id", R"("x")"), "active", R"("yes")")},
      {"misfit deep in a list", "list", "[" + issue + "," + with_member(issue, "labels", R"([{"id": "x"}])") + "]"},
      {"misfit then malformed text", "user.json", with_member(read_file("user.json"), "id", R"("x")").substr(0, 200)},
      {"required member left out", "user.json", R"({"avatar_url": null})"},
      // Malformed text and answers of the wrong shape.
      {"truncated", "issue.json", issue.substr(0, issue.size() / 2)},
      {"trailing characters", "user.json", read_file("user.json") + " x"},
      {"not an object", "user.json", "[]"},
      {"list of non-objects", "list", "[1]"},
      {"empty text", "issue.json", ""},
  };
  // For each case, the two roads must give the same bytes or the same failure, and the pull reader
  // must stream only where the case says so.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Roads r = roads_of(c.model);
    expect_same_on_both_roads(r, c.text);
    EXPECT_EQ(r.streams(c.text), c.streams);
  }
}

// For three members a, b and c, the expected text is "{", then "\n  \"a\": null," and "\n  \"b\":
// null," and "\n  \"c\": null", then "\n}". Every member is present in table order, and there is
// no trailing comma.
TEST(ModelMembers, EmptyRecordWritesEveryMemberAsNullInOrder) {
  for (const auto& c : record_cases()) {
    SCOPED_TRACE(c.record);
    std::string expected = "{";
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      expected += "\n  \"" + c.members[i] + "\": null";
      if (i + 1 < c.members.size()) expected += ',';
    }
    EXPECT_EQ(c.empty_text, expected + "\n}");
  }
}

TEST(ModelMembers, AllNullAnswerReadsAsEmptyRecord) {
  // An answer that holds every member as explicit null must write the same text as a
  // default-constructed record, so null and absent values read the same.
  for (const auto& c : record_cases()) {
    SCOPED_TRACE(c.record);
    qm::json::Object nulls;
    for (const auto& m : c.members) nulls.emplace(m, Value());
    auto text = c.run(Value(std::move(nulls)));
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, c.empty_text);
  }
}

// Leaving a member out gives it no value, except for URL and date-time
// members, whose absence makes the answer unfit.
TEST(ModelMembers, AbsentMemberIsNullUnlessUrlOrDateTime) {
  for (const auto& c : record_cases()) {
    // The whole fixture is loaded for each record, and `at` then picks the record's example out of
    // it.
    Value full = fixture(c.fixture);
    const Value& example = at(full, c.path);
    ASSERT_TRUE(c.run(example).has_value()) << c.record;
    for (const auto& m : c.members) {
      SCOPED_TRACE(std::string(c.record) + "." + m);
      Value without = example;
      // `erase` returns 1 only if the example held the member, so each fixture must carry every
      // member the table lists.
      ASSERT_EQ(without.as_object().erase(m), 1u) << "the fixture lacks the member";
      auto text = c.run(without);
      if (c.required.contains(m)) {
        ASSERT_FALSE(text.has_value());
        // The record is decoded at its own root, so the error path is just the member's name, even
        // for nested examples.
        EXPECT_EQ(text.error().message(), "`" + m + "`: missing");
      } else {
        ASSERT_TRUE(text.has_value()) << text.error().message();
        // The search is for the member's line at the top indent, which shows it was written as
        // null rather than dropped.
        EXPECT_NE(text->find("\n  \"" + m + "\": null"), std::string::npos) << *text;
      }
    }
  }
}

// No member of any kind accepts an array of booleans, so each one is read
// and checked rather than passed over.
TEST(ModelMembers, EveryMemberRejectsAValueOfTheWrongKind) {
  for (const auto& c : record_cases()) {
    Value full = fixture(c.fixture);
    const Value& example = at(full, c.path);
    for (const auto& m : c.members) {
      SCOPED_TRACE(std::string(c.record) + "." + m);
      Value wrong = example;
      // `at` throws if the member is missing, so the example must already hold it. It is
      // overwritten with [true].
      at(wrong, "/" + m) = Value(qm::json::Array{Value(true)});
      auto text = c.run(wrong);
      ASSERT_FALSE(text.has_value());
      // Only the start of the message is checked, because nested members add more path after the
      // name.
      EXPECT_TRUE(text.error().message().starts_with("`" + m)) << text.error().message();
    }
  }
}

// One member of a fixture replaced (or removed, for a null `value`), then
// the decoded answer either writes `written` or fails with `failure`.
struct EdgeCase {
  const char* name;
  const char* fixture;
  const char* path;
  const char* value;  // JSON text; nullptr removes the member
  const char* written;
  const char* failure;
};

Roundtrip model_of(std::string_view fixture_name) {
  // Any name other than user.json or repository.json is decoded as an issue.
  if (fixture_name == "user.json") return roundtrip<fj::User>;
  if (fixture_name == "repository.json") return roundtrip<fj::Repository>;
  return roundtrip<fj::Issue>;
}

TEST(ModelEdgeCases, MemberValues) {
  // The URL cases show that values are written in serialized form. The scheme and host are
  // lowercased, the default port 443 is dropped and a root slash is added, while a non-default
  // port is kept. An ssh_url that cannot be read, in either URL or scp form, becomes null, whereas
  // a bad clone_url fails. Map keys join the error path with dots, as in "units_map.repo.code".
  const EdgeCase cases[] = {
      {"empty URL is no value", "user.json", "/avatar_url", R"("")", R"("avatar_url": null)", nullptr},
      {"URL serialized", "user.json", "/html_url", R"("HTTPS://Forge.Example.ORG:443")",
       R"("html_url": "https://forge.example.org/")", nullptr},
      {"URL kept with its port", "user.json", "/html_url", R"("http://forge.example.org:3000/alice")",
       R"("html_url": "http://forge.example.org:3000/alice")", nullptr},
      {"relative URL", "user.json", "/html_url", R"("/alice")", nullptr, "`html_url`: not an absolute URL"},
      {"URL not a string", "user.json", "/avatar_url", "17", nullptr, "`avatar_url`: expected a string"},
      {"zero offset written as Z", "user.json", "/created", R"("2024-01-15T10:00:00+00:00")",
       R"("created": "2024-01-15T10:00:00Z")", nullptr},
      {"fraction trimmed, offset kept", "user.json", "/created", R"("2024-01-15T10:00:00.500+02:00")",
       R"("created": "2024-01-15T10:00:00.5+02:00")", nullptr},
      {"zero fraction dropped", "user.json", "/created", R"("2024-01-15T10:00:00.000-07:30")",
       R"("created": "2024-01-15T10:00:00-07:30")", nullptr},
      {"nanoseconds kept", "user.json", "/created", R"("2024-01-15T10:00:00.000000001Z")",
       R"("created": "2024-01-15T10:00:00.000000001Z")", nullptr},
      {"date alone", "user.json", "/created", R"("2024-01-15")", nullptr, "`created`: not an RFC 3339 date-time"},
      {"empty date-time", "user.json", "/last_login", R"("")", nullptr, "`last_login`: not an RFC 3339 date-time"},
      {"negative integer", "user.json", "/id", "-5", R"("id": -5,)", nullptr},
      {"integer above 64-bit signed", "user.json", "/id", "9223372036854775808", nullptr,
       "`id`: expected a signed 64-bit integer"},
      {"integer with fraction", "user.json", "/id", "1.0", nullptr, "`id`: expected a signed 64-bit integer"},
      {"text of the wrong kind", "user.json", "/email", "false", nullptr, "`email`: expected a string"},
      {"boolean of the wrong kind", "user.json", "/active", R"("true")", nullptr, "`active`: expected a boolean"},
      {"issue state outside the list", "issue.json", "/state", R"("reopened")", nullptr,
       "`state`: not one of the known values"},
      {"enumeration compared by case", "issue.json", "/state", R"("Open")", nullptr,
       "`state`: not one of the known values"},
      {"milestone state outside the list", "issue.json", "/milestone/state", R"("done")", nullptr,
       "`milestone.state`: not one of the known values"},
      {"attachment type outside the list", "issue.json", "/assets/0/type", R"("link")", nullptr,
       "`assets[0].type`: not one of the known values"},
      {"due_date left out", "issue.json", "/due_date", nullptr, nullptr, "`due_date`: missing"},
      {"due_date null", "issue.json", "/due_date", "null", R"("due_date": null,)", nullptr},
      {"nested URL left out", "issue.json", "/user/html_url", nullptr, nullptr, "`user.html_url`: missing"},
      {"array element of the wrong kind", "issue.json", "/labels/0", R"("bug")", nullptr,
       "`labels[0]`: expected an object"},
      {"empty array", "issue.json", "/labels", "[]", R"("labels": [],)", nullptr},
      {"ssh_url in scp form", "repository.json", "/ssh_url", R"("git@forge.example.org:quill/tidewell.git")",
       R"("ssh_url": "ssh://git@forge.example.org/quill/tidewell.git",)", nullptr},
      {"ssh_url unparsable either way", "repository.json", "/ssh_url", R"("not a url")", R"("ssh_url": null,)",
       nullptr},
      {"ssh_url empty", "repository.json", "/ssh_url", R"("")", R"("ssh_url": null,)", nullptr},
      {"ssh_url left out", "repository.json", "/ssh_url", nullptr, nullptr, "`ssh_url`: missing"},
      {"clone_url not a URL", "repository.json", "/clone_url", R"("not a url")", nullptr,
       "`clone_url`: not an absolute URL"},
      {"parent null", "repository.json", "/parent", "null", R"("parent": null,)", nullptr},
      {"parent member unfit", "repository.json", "/parent/clone_url", R"("quill/tidewell")", nullptr,
       "`parent.clone_url`: not an absolute URL"},
      {"object format outside the list", "repository.json", "/object_format_name", R"("sha512")", nullptr,
       "`object_format_name`: not one of the known values"},
      {"team permission outside the list", "repository.json", "/repo_transfer/teams/0/permission", R"("superuser")",
       nullptr, "`repo_transfer.teams[0].permission`: not one of the known values"},
      {"map value not a text", "repository.json", "/repo_transfer/teams/0/units_map", R"({"repo.code": 1})", nullptr,
       "`repo_transfer.teams[0].units_map.repo.code`: expected a string"},
      {"text array element null", "repository.json", "/topics", R"(["a", null])", nullptr,
       "`topics[1]`: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value answer = fixture(c.fixture);
    // A value is JSON text that replaces the member at `path`.
    if (c.value) {
      at(answer, c.path) = parse(c.value);
    } else {
      // Removal splits the path at its last slash. For example "/user/html_url" erases "html_url"
      // from the object at "/user".
      std::string_view path = c.path;
      auto slash = path.rfind('/');
      at(answer, path.substr(0, slash)).as_object().erase(std::string(path.substr(slash + 1)));
    }
    auto text = model_of(c.fixture)(answer);
    // The edited answer, written as pretty text, must give the same result on both roads as well.
    expect_same_on_both_roads(roads_of(c.fixture), qm::json::write_pretty(answer));
    if (c.failure) {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().message(), c.failure);
    } else {
      ASSERT_TRUE(text.has_value()) << text.error().message();
      // `written` is matched as a substring. Some cases include the trailing comma, which also
      // pins the member to a position that is not last.
      EXPECT_NE(text->find(c.written), std::string::npos) << *text;
    }
  }
}

TEST(ModelEdgeCases, MergeStyleAcceptsTheSevenValuesAForgeSends) {
  Value answer = fixture("repository.json");
  const std::pair<const char*, fj::MergeStyle> styles[] = {
      {"merge", fj::MergeStyle::merge},
      {"rebase", fj::MergeStyle::rebase},
      {"rebase-merge", fj::MergeStyle::rebase_merge},
      {"squash", fj::MergeStyle::squash},
      {"fast-forward-only", fj::MergeStyle::fast_forward_only},
      {"manually-merged", fj::MergeStyle::manually_merged},
      {"rebase-update-only", fj::MergeStyle::rebase_update_only},
  };
  for (const auto& [text, style] : styles) {
    SCOPED_TRACE(text);
    // The same answer is reused, and each pass overwrites the one member.
    at(answer, "/default_merge_style") = Value(text);
    auto repo = fj::decode_repository(answer);
    ASSERT_TRUE(repo.has_value()) << repo.error().message();
    EXPECT_EQ(repo->default_merge_style, style);
    EXPECT_NE(fj::to_pretty_json(*repo).find(std::string("\"default_merge_style\": \"") + text + "\""),
              std::string::npos);
  }
  // "fast-forward" is close to a known value but not one of the seven, so decoding must fail.
  at(answer, "/default_merge_style") = Value("fast-forward");
  EXPECT_FALSE(fj::decode_repository(answer).has_value());
}

// The written text cannot show an enumerator paired with the wrong name, so
// check what callers of the model see.
TEST(ModelEdgeCases, EnumerationValuesMeanTheirNames) {
  const Value repository = fixture("repository.json");
  const Value issue = fixture("issue.json");
  auto repo_with = [&](const char* path, const char* text) {
    Value answer = repository;
    at(answer, path) = Value(text);
    // `value()` throws if decoding fails, so every text given here must be accepted.
    return fj::decode_repository(answer).value();
  };
  auto issue_with = [&](const char* path, const char* text) {
    Value answer = issue;
    at(answer, path) = Value(text);
    return fj::decode_issue(answer).value();
  };
  EXPECT_EQ(repo_with("/object_format_name", "sha1").object_format_name, fj::ObjectFormat::sha1);
  EXPECT_EQ(repo_with("/object_format_name", "sha256").object_format_name, fj::ObjectFormat::sha256);
  const std::pair<const char*, fj::AccessMode> modes[] = {
      {"none", fj::AccessMode::none},   {"read", fj::AccessMode::read},   {"write", fj::AccessMode::write},
      {"admin", fj::AccessMode::admin}, {"owner", fj::AccessMode::owner},
  };
  for (const auto& [text, mode] : modes) {
    auto repo = repo_with("/repo_transfer/teams/0/permission", text);
    // The permission is read back through the transfer's first team to check that the enumerator
    // itself, not just its written name, is right.
    EXPECT_EQ(repo.repo_transfer->teams->at(0).permission, mode) << text;
  }
  EXPECT_EQ(issue_with("/state", "open").state, fj::StateType::open);
  EXPECT_EQ(issue_with("/state", "closed").state, fj::StateType::closed);
  EXPECT_EQ(issue_with("/milestone/state", "closed").milestone->state, fj::StateType::closed);
  EXPECT_EQ(issue_with("/assets/0/type", "attachment").assets->at(0).type, fj::AttachmentType::attachment);
  EXPECT_EQ(issue_with("/assets/0/type", "external").assets->at(0).type, fj::AttachmentType::external);
}

TEST(ModelEdgeCases, AnswerThatIsNotAnObject) {
  // An array, null, a string and a number are each rejected with the same root-level message.
  for (const char* text : {"[]", "null", "\"user\"", "3"}) {
    SCOPED_TRACE(text);
    auto user = fj::decode_user(parse(text));
    ASSERT_FALSE(user.has_value());
    EXPECT_EQ(user.error().message(), "the answer: expected an object");
  }
}

}  // namespace
