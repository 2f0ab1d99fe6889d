/*
 * Decodes tool-call argument objects into the three parameter records and supplies a JSON Schema
 * for each. Each decode passes decode_record a table of Field entries; each entry's reader is
 * built from a member pointer and a value reader. decode_record walks the object's members and
 * hands each key it knows to that field, then checks the required ones. Schemas are built once per
 * thread and handed out as shared constant objects.
 */
#include "src/params.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "lib/json/describe.hpp"

namespace qm {

namespace {

using json::Array;
using json::Object;
using json::Value;

using Failure = std::unexpected<std::string>;

constexpr std::string_view OWNER_DESCRIPTION = "Repository owner (user or organization).";
constexpr std::string_view REPO_DESCRIPTION = "Repository name.";
constexpr std::string_view INDEX_DESCRIPTION = "Issue number within the repository.";
constexpr std::string_view STATE_DESCRIPTION = "Issue state filter: `open`, `closed`, or `all`. Defaults to `open`.";
constexpr std::string_view SCHEMA_DIALECT = "https://json-schema.org/draft/2020-12/schema";

std::expected<std::string, std::string> read_string(const Value& v) {
  // Only a string is accepted; null and numbers are wrong types.
  if (!v.is_string()) return Failure(json::invalid_type(json::describe(v), "a string"));
  return v.as_string();
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Value& v) {
  // Null gives an empty optional, so "state": null decodes the same as a missing "state".
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return Failure(json::invalid_type(json::describe(v), "a string"));
  return std::optional<std::string>(v.as_string());
}

std::expected<std::int64_t, std::string> read_i64(const Value& v) {
  std::int64_t out = 0;
  if (v.get_i64(out)) return out;
  // An integer that fits only the unsigned range is a wrong value; every
  // other value, floating-point numbers included, is a wrong type.
  if (v.is_integer()) return Failure(json::invalid_value(json::describe(v), "i64"));
  return Failure(json::invalid_type(json::describe(v), "i64"));
}

// One field of a record: its name, and how to read and store its value.
template <class Record>
struct Field {
  std::string_view name;
  bool required;
  // A plain function pointer, so a whole field table can be a static constexpr array.
  std::expected<void, std::string> (*read)(Record&, const Value&);
};

// Reads a member's value with `Read` and stores it in `Member`.
template <class Record, auto Member, auto Read>
std::expected<void, std::string> field(Record& r, const Value& v) {
  auto read = Read(v);
  if (!read) return Failure(std::move(read.error()));
  // Assigns through the member pointer, moving the value read into the record.
  r.*Member = std::move(*read);
  return {};
}

// Fields are listed in declaration order; decoding walks the object's members
// (already in byte order) and looks each key up here.
template <class Record, std::size_t N>
std::expected<Record, std::string> decode_record(const Object& arguments, const std::array<Field<Record>, N>& fields) {
  // Default-constructed, so an optional field that is absent keeps its default.
  Record record;
  std::array<bool, N> seen{};
  // A key missing from the table is skipped without an error.
  for (const auto& [key, value] : arguments) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].name != key) continue;
      auto read = fields[i].read(record, value);
      // The first member that fails to read ends decoding before any required check, so a bad
      // value is reported ahead of a missing field.
      if (!read) return Failure(std::move(read.error()));
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    // Checked in table order: an IssueParams object holding only "owner" reports "repo" missing,
    // not "index".
    if (fields[i].required && !seen[i]) return Failure(json::missing_field(fields[i].name));
  }
  return record;
}

Value property(std::string_view type, std::string_view description) {
  // Keys are listed in byte order here and in every schema object below.
  return Object{{"description", Value(description)}, {"type", Value(type)}};
}

Object record_schema(std::string_view title, Object properties, Array required) {
  return Object{{"$schema", Value(SCHEMA_DIALECT)},
                {"properties", Value(std::move(properties))},
                {"required", Value(std::move(required))},
                {"title", Value(title)},
                {"type", Value("object")}};
}

Object repo_schema() {
  return record_schema(
      "RepoParams",
      Object{{"owner", property("string", OWNER_DESCRIPTION)}, {"repo", property("string", REPO_DESCRIPTION)}},
      Array{Value("owner"), Value("repo")});
}

Object list_issues_schema() {
  // Accepts a string or null, defaults to null, and is left out of `required`, matching
  // read_optional_string.
  Value state = Object{{"default", Value(nullptr)},
                       {"description", Value(STATE_DESCRIPTION)},
                       {"type", Value(Array{Value("string"), Value("null")})}};
  return record_schema("ListIssuesParams",
                       Object{{"owner", property("string", OWNER_DESCRIPTION)},
                              {"repo", property("string", REPO_DESCRIPTION)},
                              {"state", std::move(state)}},
                       Array{Value("owner"), Value("repo")});
}

Object issue_schema() {
  // Declared as an int64 integer, matching what read_i64 accepts.
  Value index =
      Object{{"description", Value(INDEX_DESCRIPTION)}, {"format", Value("int64")}, {"type", Value("integer")}};
  return record_schema("IssueParams",
                       Object{{"index", std::move(index)},
                              {"owner", property("string", OWNER_DESCRIPTION)},
                              {"repo", property("string", REPO_DESCRIPTION)}},
                       Array{Value("owner"), Value("repo"), Value("index")});
}

}  // namespace

std::expected<RepoParams, std::string> RepoParams::decode(const json::Object& arguments) {
  // The entry order is the order in which missing required fields are checked.
  static constexpr std::array<Field<RepoParams>, 2> fields{{
      {"owner", true, field<RepoParams, &RepoParams::owner, read_string>},
      {"repo", true, field<RepoParams, &RepoParams::repo, read_string>},
  }};
  return decode_record(arguments, fields);
}

std::expected<ListIssuesParams, std::string> ListIssuesParams::decode(const json::Object& arguments) {
  static constexpr std::array<Field<ListIssuesParams>, 3> fields{{
      {"owner", true, field<ListIssuesParams, &ListIssuesParams::owner, read_string>},
      {"repo", true, field<ListIssuesParams, &ListIssuesParams::repo, read_string>},
      {"state", false, field<ListIssuesParams, &ListIssuesParams::state, read_optional_string>},
  }};
  return decode_record(arguments, fields);
}

std::expected<IssueParams, std::string> IssueParams::decode(const json::Object& arguments) {
  static constexpr std::array<Field<IssueParams>, 3> fields{{
      {"owner", true, field<IssueParams, &IssueParams::owner, read_string>},
      {"repo", true, field<IssueParams, &IssueParams::repo, read_string>},
      {"index", true, field<IssueParams, &IssueParams::index, read_i64>},
  }};
  return decode_record(arguments, fields);
}

std::shared_ptr<const json::Object> RepoParams::input_schema() {
  // thread_local, so each thread builds the schema once on its first call and then returns shared
  // pointers to that one object.
  thread_local const auto schema = std::make_shared<const json::Object>(repo_schema());
  return schema;
}

std::shared_ptr<const json::Object> ListIssuesParams::input_schema() {
  thread_local const auto schema = std::make_shared<const json::Object>(list_issues_schema());
  return schema;
}

std::shared_ptr<const json::Object> IssueParams::input_schema() {
  thread_local const auto schema = std::make_shared<const json::Object>(issue_schema());
  return schema;
}

}  // namespace qm
