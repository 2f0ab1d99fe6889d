/*
 * Describes the issue model to the generic record reader and writer. EnumNames gives each enum's
 * JSON spellings in enumerator order, and each Table lists a record's members as JSON name and
 * member pointer, in the struct's declaration order. QM_FORGEJO_DEFINE_RECORD is applied once per
 * record, and the public functions at the end only forward to the record templates for Issue and
 * lists of issues.
 */
#include "lib/forgejo/record.hpp"

namespace qm::forgejo::record {

// Index 0 is "open" and 1 is "closed", matching StateType's enumerators. Issue::state and
// Milestone::state both use this one table.
template <>
struct EnumNames<StateType> {
  static constexpr std::array names{std::string_view("open"), std::string_view("closed")};
};

// Spellings line up with AttachmentType: attachment, then external.
template <>
struct EnumNames<AttachmentType> {
  static constexpr std::array names{std::string_view("attachment"), std::string_view("external")};
};

// Nested as the elements of Issue::assets.
template <>
struct Table<Attachment> {
  static constexpr auto members = std::tuple{
      member("browser_download_url", &Attachment::browser_download_url),
      member("created_at", &Attachment::created_at),
      member("download_count", &Attachment::download_count),
      member("id", &Attachment::id),
      member("name", &Attachment::name),
      member("size", &Attachment::size),
      member("type", &Attachment::type),
      member("uuid", &Attachment::uuid),
  };
};

// Nested as the elements of Issue::labels; color is kept as a plain string.
template <>
struct Table<Label> {
  static constexpr auto members = std::tuple{
      member("color", &Label::color),
      member("description", &Label::description),
      member("exclusive", &Label::exclusive),
      member("id", &Label::id),
      member("is_archived", &Label::is_archived),
      member("name", &Label::name),
      member("url", &Label::url),
  };
};

// Nested as Issue::milestone. Four of its ten members are date-times, and state shares the
// StateType spellings.
template <>
struct Table<Milestone> {
  static constexpr auto members = std::tuple{
      member("closed_at", &Milestone::closed_at),
      member("closed_issues", &Milestone::closed_issues),
      member("created_at", &Milestone::created_at),
      member("description", &Milestone::description),
      member("due_on", &Milestone::due_on),
      member("id", &Milestone::id),
      member("open_issues", &Milestone::open_issues),
      member("state", &Milestone::state),
      member("title", &Milestone::title),
      member("updated_at", &Milestone::updated_at),
  };
};

// Read for Issue::pull_request; only these four members are modelled.
template <>
struct Table<PullRequestMeta> {
  static constexpr auto members = std::tuple{
      member("draft", &PullRequestMeta::draft),
      member("html_url", &PullRequestMeta::html_url),
      member("merged", &PullRequestMeta::merged),
      member("merged_at", &PullRequestMeta::merged_at),
  };
};

// Read for Issue::repository. owner is a plain string here, unlike Repository::owner, which is a
// nested User.
template <>
struct Table<RepositoryMeta> {
  static constexpr auto members = std::tuple{
      member("full_name", &RepositoryMeta::full_name),
      member("id", &RepositoryMeta::id),
      member("name", &RepositoryMeta::name),
      member("owner", &RepositoryMeta::owner),
  };
};

// Twenty-five entries, one per Issue member. The nested records above provide assets, labels,
// milestone, pull_request and repository, while assignee, assignees and user reuse the User table
// from model_user.cpp.
template <>
struct Table<Issue> {
  static constexpr auto members = std::tuple{
      member("assets", &Issue::assets),
      member("assignee", &Issue::assignee),
      member("assignees", &Issue::assignees),
      member("body", &Issue::body),
      member("closed_at", &Issue::closed_at),
      member("comments", &Issue::comments),
      member("created_at", &Issue::created_at),
      member("due_date", &Issue::due_date),
      member("html_url", &Issue::html_url),
      member("id", &Issue::id),
      member("is_locked", &Issue::is_locked),
      member("labels", &Issue::labels),
      member("milestone", &Issue::milestone),
      member("number", &Issue::number),
      member("original_author", &Issue::original_author),
      member("original_author_id", &Issue::original_author_id),
      member("pin_order", &Issue::pin_order),
      member("pull_request", &Issue::pull_request),
      member("ref", &Issue::ref),
      member("repository", &Issue::repository),
      member("state", &Issue::state),
      member("title", &Issue::title),
      member("updated_at", &Issue::updated_at),
      member("url", &Issue::url),
      member("user", &Issue::user),
  };
};

// Issue comes last, after each record its table nests.
QM_FORGEJO_DEFINE_RECORD(Attachment)
QM_FORGEJO_DEFINE_RECORD(Label)
QM_FORGEJO_DEFINE_RECORD(Milestone)
QM_FORGEJO_DEFINE_RECORD(PullRequestMeta)
QM_FORGEJO_DEFINE_RECORD(RepositoryMeta)
QM_FORGEJO_DEFINE_RECORD(Issue)

}  // namespace qm::forgejo::record

namespace qm::forgejo {

// decode_* start from an already parsed JSON value and read_* from the raw body text; both go
// through the same Table descriptions.
Result<Issue> decode_issue(const json::Value& answer) { return record::decode<Issue>(answer); }
Result<std::vector<Issue>> decode_issue_list(const json::Value& answer) {
  return record::decode<std::vector<Issue>>(answer);
}
Result<Issue> read_issue(std::string_view body) { return record::read_answer<Issue>(body); }
Result<std::vector<Issue>> read_issue_list(std::string_view body) {
  return record::read_answer<std::vector<Issue>>(body);
}
void write(json::Writer& out, const Issue& issue) { record::write_value(out, issue); }
void write(json::Writer& out, const std::vector<Issue>& issues) { record::write_value(out, issues); }
std::string to_pretty_json(const Issue& issue) { return record::pretty(issue); }
std::string to_pretty_json(const std::vector<Issue>& issues) { return record::pretty(issues); }

std::string to_pretty_json_string(const Issue& issue) { return record::pretty_in_string(issue); }
std::string to_pretty_json_string(const std::vector<Issue>& issues) { return record::pretty_in_string(issues); }

}  // namespace qm::forgejo
