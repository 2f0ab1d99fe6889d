// The forge's user, repository and issue objects as this client models them.
//
// Every member may lack a value (std::optional, or an empty pointer for the
// nested `parent`). Decoding drops members the model does not know and gives
// no value to known members the answer leaves out, except URL and date-time
// members, which the answer must carry (as a value or as null). Writing emits
// every member in declaration order, which is ascending byte order of the
// JSON names, with null for no value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.hpp"
#include "lib/report/report.hpp"
#include "lib/time/time.hpp"
#include "lib/url/url.hpp"

namespace qm::json {
class Writer;
}

namespace qm::forgejo {

using Url = url::Url;
using DateTime = time::OffsetDateTime;

enum class MergeStyle {
  merge,
  rebase,
  rebase_merge,
  squash,
  fast_forward_only,
  manually_merged,
  rebase_update_only,
};
enum class ObjectFormat { sha1, sha256 };
// The state of an issue or a milestone.
enum class StateType { open, closed };
enum class AttachmentType { attachment, external };
enum class AccessMode { none, read, write, admin, owner };

struct User {
  std::optional<bool> active;
  std::optional<Url> avatar_url;
  std::optional<DateTime> created;
  std::optional<std::string> description;
  std::optional<std::string> email;
  std::optional<std::int64_t> followers_count;
  std::optional<std::int64_t> following_count;
  std::optional<std::string> full_name;
  std::optional<Url> html_url;
  std::optional<std::int64_t> id;
  std::optional<bool> is_admin;
  std::optional<std::string> language;
  std::optional<DateTime> last_login;
  std::optional<std::string> location;
  std::optional<std::string> login;
  std::optional<std::string> login_name;
  std::optional<bool> prohibit_login;
  std::optional<std::string> pronouns;
  std::optional<bool> restricted;
  std::optional<std::int64_t> source_id;
  std::optional<std::int64_t> starred_repos_count;
  std::optional<std::string> visibility;
  std::optional<std::string> website;
};

struct Organization {
  std::optional<Url> avatar_url;
  std::optional<std::string> description;
  std::optional<std::string> email;
  std::optional<std::string> full_name;
  std::optional<std::int64_t> id;
  std::optional<std::string> location;
  std::optional<std::string> name;
  std::optional<bool> repo_admin_change_team_access;
  std::optional<std::string> username;
  std::optional<std::string> visibility;
  std::optional<std::string> website;
};

struct Team {
  std::optional<bool> can_create_org_repo;
  std::optional<std::string> description;
  std::optional<std::int64_t> id;
  std::optional<bool> includes_all_repositories;
  std::optional<std::string> name;
  std::optional<Organization> organization;
  std::optional<AccessMode> permission;
  std::optional<std::vector<std::string>> units;
  std::optional<std::map<std::string, std::string>> units_map;
};

struct RepoTransfer {
  std::optional<User> doer;
  std::optional<User> recipient;
  std::optional<std::vector<Team>> teams;
};

struct ExternalTracker {
  std::optional<std::string> external_tracker_format;
  std::optional<std::string> external_tracker_regexp_pattern;
  std::optional<std::string> external_tracker_style;
  std::optional<Url> external_tracker_url;
};

struct ExternalWiki {
  std::optional<Url> external_wiki_url;
};

struct InternalTracker {
  std::optional<bool> allow_only_contributors_to_track_time;
  std::optional<bool> enable_issue_dependencies;
  std::optional<bool> enable_time_tracker;
};

struct Permission {
  std::optional<bool> admin;
  std::optional<bool> pull;
  std::optional<bool> push;
};

struct Repository {
  std::optional<bool> allow_fast_forward_only_merge;
  std::optional<bool> allow_merge_commits;
  std::optional<bool> allow_rebase;
  std::optional<bool> allow_rebase_explicit;
  std::optional<bool> allow_rebase_update;
  std::optional<bool> allow_squash_merge;
  std::optional<bool> archived;
  std::optional<DateTime> archived_at;
  std::optional<Url> avatar_url;
  std::optional<Url> clone_url;
  std::optional<DateTime> created_at;
  std::optional<bool> default_allow_maintainer_edit;
  std::optional<std::string> default_branch;
  std::optional<bool> default_delete_branch_after_merge;
  std::optional<MergeStyle> default_merge_style;
  std::optional<std::string> default_update_style;
  std::optional<std::string> description;
  std::optional<bool> empty;
  std::optional<ExternalTracker> external_tracker;
  std::optional<ExternalWiki> external_wiki;
  std::optional<bool> fork;
  std::optional<std::int64_t> forks_count;
  std::optional<std::string> full_name;
  std::optional<bool> globally_editable_wiki;
  std::optional<bool> has_actions;
  std::optional<bool> has_issues;
  std::optional<bool> has_packages;
  std::optional<bool> has_projects;
  std::optional<bool> has_pull_requests;
  std::optional<bool> has_releases;
  std::optional<bool> has_wiki;
  std::optional<bool> has_wiki_contents;
  std::optional<Url> html_url;
  std::optional<std::int64_t> id;
  std::optional<bool> ignore_whitespace_conflicts;
  std::optional<bool> internal;
  std::optional<InternalTracker> internal_tracker;
  std::optional<std::string> language;
  std::optional<Url> languages_url;
  std::optional<std::string> link;
  std::optional<bool> mirror;
  std::optional<std::string> mirror_interval;
  std::optional<DateTime> mirror_updated;
  std::optional<std::string> name;
  std::optional<ObjectFormat> object_format_name;
  std::optional<std::int64_t> open_issues_count;
  std::optional<std::int64_t> open_pr_counter;
  std::optional<Url> original_url;
  std::optional<User> owner;
  // A fork's source repository, nested whole.
  std::unique_ptr<Repository> parent;
  std::optional<Permission> permissions;
  std::optional<bool> private_;  // "private"
  std::optional<std::int64_t> release_counter;
  std::optional<RepoTransfer> repo_transfer;
  std::optional<std::int64_t> size;
  // Read as a URL, or from the scp-like "user@host:path" form.
  std::optional<Url> ssh_url;
  std::optional<std::int64_t> stars_count;
  std::optional<bool> template_;  // "template"
  std::optional<std::vector<std::string>> topics;
  std::optional<DateTime> updated_at;
  std::optional<Url> url;
  std::optional<std::int64_t> watchers_count;
  std::optional<std::string> website;
  std::optional<std::string> wiki_branch;
  std::optional<std::string> wiki_clone_url;
  std::optional<std::string> wiki_ssh_url;
};

struct Attachment {
  std::optional<Url> browser_download_url;
  std::optional<DateTime> created_at;
  std::optional<std::int64_t> download_count;
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::int64_t> size;
  std::optional<AttachmentType> type;
  std::optional<std::string> uuid;
};

struct Label {
  std::optional<std::string> color;
  std::optional<std::string> description;
  std::optional<bool> exclusive;
  std::optional<std::int64_t> id;
  std::optional<bool> is_archived;
  std::optional<std::string> name;
  std::optional<Url> url;
};

struct Milestone {
  std::optional<DateTime> closed_at;
  std::optional<std::int64_t> closed_issues;
  std::optional<DateTime> created_at;
  std::optional<std::string> description;
  std::optional<DateTime> due_on;
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> open_issues;
  std::optional<StateType> state;
  std::optional<std::string> title;
  std::optional<DateTime> updated_at;
};

struct PullRequestMeta {
  std::optional<bool> draft;
  std::optional<Url> html_url;
  std::optional<bool> merged;
  std::optional<DateTime> merged_at;
};

struct RepositoryMeta {
  std::optional<std::string> full_name;
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> owner;
};

struct Issue {
  std::optional<std::vector<Attachment>> assets;
  std::optional<User> assignee;
  std::optional<std::vector<User>> assignees;
  std::optional<std::string> body;
  std::optional<DateTime> closed_at;
  std::optional<std::int64_t> comments;
  std::optional<DateTime> created_at;
  std::optional<DateTime> due_date;
  std::optional<Url> html_url;
  std::optional<std::int64_t> id;
  std::optional<bool> is_locked;
  std::optional<std::vector<Label>> labels;
  std::optional<Milestone> milestone;
  std::optional<std::int64_t> number;
  std::optional<std::string> original_author;
  std::optional<std::int64_t> original_author_id;
  std::optional<std::int64_t> pin_order;
  std::optional<PullRequestMeta> pull_request;
  std::optional<std::string> ref;
  std::optional<RepositoryMeta> repository;
  std::optional<StateType> state;
  std::optional<std::string> title;
  std::optional<DateTime> updated_at;
  std::optional<Url> url;
  std::optional<User> user;
};

// Reads a parsed forge answer into the model. A failure names the member
// that does not fit ("`parent.owner.created`: missing"); the REST client
// reports it as an answer that is not properly structured.
Result<User> decode_user(const json::Value& answer);
Result<Repository> decode_repository(const json::Value& answer);
Result<Issue> decode_issue(const json::Value& answer);
// A JSON array of issues, in its order.
Result<std::vector<Issue>> decode_issue_list(const json::Value& answer);

// Reads a forge answer's body (JSON text) into the model, straight from the
// text. A failure is the JSON reader's for malformed text, else the misfit
// as the decoders above report it.
Result<User> read_user(std::string_view body);
Result<Repository> read_repository(std::string_view body);
Result<Issue> read_issue(std::string_view body);
Result<std::vector<Issue>> read_issue_list(std::string_view body);

// Writes the object with the JSON writer: members in declaration order.
void write(json::Writer& out, const User& user);
void write(json::Writer& out, const Repository& repo);
void write(json::Writer& out, const Issue& issue);
void write(json::Writer& out, const std::vector<Issue>& issues);

// The pretty-printed JSON text of a tool result: two-space indentation,
// non-ASCII kept as UTF-8, no final newline.
std::string to_pretty_json(const User& user);
std::string to_pretty_json(const Repository& repo);
std::string to_pretty_json(const Issue& issue);
std::string to_pretty_json(const std::vector<Issue>& issues);

// The same text as a JSON string literal (quotes and escapes), written in
// one pass: what json::write_string makes of to_pretty_json's text.
std::string to_pretty_json_string(const User& user);
std::string to_pretty_json_string(const Repository& repo);
std::string to_pretty_json_string(const Issue& issue);
std::string to_pretty_json_string(const std::vector<Issue>& issues);

}  // namespace qm::forgejo
