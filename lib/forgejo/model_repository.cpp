/*
 * Describes the repository model to the generic record code. EnumNames lists each enum's JSON
 * spellings in enumerator order, and each Table gives a record's JSON names and member pointers in
 * the struct's declaration order. The nested records come before Repository, whose table refers to
 * them all and also to User from model_user.cpp. QM_FORGEJO_DEFINE_RECORD is then applied to each
 * record, and the public functions forward to the record templates.
 */
#include "lib/forgejo/record.hpp"

namespace qm::forgejo::record {

// Position i spells MergeStyle's i-th enumerator, with hyphens in place of underscores:
// rebase_merge is "rebase-merge".
template <>
struct EnumNames<MergeStyle> {
  // The last two are not in the forge's API description, but a forge
  // configured with them sends them.
  static constexpr std::array names{
      std::string_view("merge"),
      std::string_view("rebase"),
      std::string_view("rebase-merge"),
      std::string_view("squash"),
      std::string_view("fast-forward-only"),
      std::string_view("manually-merged"),
      std::string_view("rebase-update-only"),
  };
};

// Matches ObjectFormat, sha1 first and sha256 second; Repository::object_format_name has this
// type.
template <>
struct EnumNames<ObjectFormat> {
  static constexpr std::array names{std::string_view("sha1"), std::string_view("sha256")};
};

// Ordered like AccessMode, none through owner; Team::permission is the one member of that type.
template <>
struct EnumNames<AccessMode> {
  static constexpr std::array names{std::string_view("none"), std::string_view("read"), std::string_view("write"),
                                    std::string_view("admin"), std::string_view("owner")};
};

// Reached only through Team::organization in these tables.
template <>
struct Table<Organization> {
  static constexpr auto members = std::tuple{
      member("avatar_url", &Organization::avatar_url),
      member("description", &Organization::description),
      member("email", &Organization::email),
      member("full_name", &Organization::full_name),
      member("id", &Organization::id),
      member("location", &Organization::location),
      member("name", &Organization::name),
      member("repo_admin_change_team_access", &Organization::repo_admin_change_team_access),
      member("username", &Organization::username),
      member("visibility", &Organization::visibility),
      member("website", &Organization::website),
  };
};

// units is a list of strings. units_map must be an object whose every value is a string; otherwise
// the misfit path ends in the offending key, as in "units_map.code".
template <>
struct Table<Team> {
  static constexpr auto members = std::tuple{
      member("can_create_org_repo", &Team::can_create_org_repo),
      member("description", &Team::description),
      member("id", &Team::id),
      member("includes_all_repositories", &Team::includes_all_repositories),
      member("name", &Team::name),
      member("organization", &Team::organization),
      member("permission", &Team::permission),
      member("units", &Team::units),
      member("units_map", &Team::units_map),
  };
};

// doer and recipient reuse the User table, and teams lists records read with the Team table above.
template <>
struct Table<RepoTransfer> {
  static constexpr auto members = std::tuple{
      member("doer", &RepoTransfer::doer),
      member("recipient", &RepoTransfer::recipient),
      member("teams", &RepoTransfer::teams),
  };
};

// All four members but the last are plain strings; external_tracker_url is read as a URL.
template <>
struct Table<ExternalTracker> {
  static constexpr auto members = std::tuple{
      member("external_tracker_format", &ExternalTracker::external_tracker_format),
      member("external_tracker_regexp_pattern", &ExternalTracker::external_tracker_regexp_pattern),
      member("external_tracker_style", &ExternalTracker::external_tracker_style),
      member("external_tracker_url", &ExternalTracker::external_tracker_url),
  };
};

// A record of its own even though it has a single member, so external_wiki reads as a nested
// object.
template <>
struct Table<ExternalWiki> {
  static constexpr auto members = std::tuple{
      member("external_wiki_url", &ExternalWiki::external_wiki_url),
  };
};

// Three booleans nested as Repository::internal_tracker.
template <>
struct Table<InternalTracker> {
  static constexpr auto members = std::tuple{
      member("allow_only_contributors_to_track_time", &InternalTracker::allow_only_contributors_to_track_time),
      member("enable_issue_dependencies", &InternalTracker::enable_issue_dependencies),
      member("enable_time_tracker", &InternalTracker::enable_time_tracker),
  };
};

// Three booleans nested as Repository::permissions.
template <>
struct Table<Permission> {
  static constexpr auto members = std::tuple{
      member("admin", &Permission::admin),
      member("pull", &Permission::pull),
      member("push", &Permission::push),
  };
};

// Two entries use JSON names that differ from the member: "private" and "template" are C++
// keywords, hence private_ and template_. parent is a whole nested Repository, held by
// std::unique_ptr because a struct cannot contain itself by value. ssh_url alone takes a Rule
// argument, matching the scp-like reading described in models.hpp. wiki_clone_url and wiki_ssh_url
// are plain strings in the model, not Url.
template <>
struct Table<Repository> {
  static constexpr auto members = std::tuple{
      member("allow_fast_forward_only_merge", &Repository::allow_fast_forward_only_merge),
      member("allow_merge_commits", &Repository::allow_merge_commits),
      member("allow_rebase", &Repository::allow_rebase),
      member("allow_rebase_explicit", &Repository::allow_rebase_explicit),
      member("allow_rebase_update", &Repository::allow_rebase_update),
      member("allow_squash_merge", &Repository::allow_squash_merge),
      member("archived", &Repository::archived),
      member("archived_at", &Repository::archived_at),
      member("avatar_url", &Repository::avatar_url),
      member("clone_url", &Repository::clone_url),
      member("created_at", &Repository::created_at),
      member("default_allow_maintainer_edit", &Repository::default_allow_maintainer_edit),
      member("default_branch", &Repository::default_branch),
      member("default_delete_branch_after_merge", &Repository::default_delete_branch_after_merge),
      member("default_merge_style", &Repository::default_merge_style),
      member("default_update_style", &Repository::default_update_style),
      member("description", &Repository::description),
      member("empty", &Repository::empty),
      member("external_tracker", &Repository::external_tracker),
      member("external_wiki", &Repository::external_wiki),
      member("fork", &Repository::fork),
      member("forks_count", &Repository::forks_count),
      member("full_name", &Repository::full_name),
      member("globally_editable_wiki", &Repository::globally_editable_wiki),
      member("has_actions", &Repository::has_actions),
      member("has_issues", &Repository::has_issues),
      member("has_packages", &Repository::has_packages),
      member("has_projects", &Repository::has_projects),
      member("has_pull_requests", &Repository::has_pull_requests),
      member("has_releases", &Repository::has_releases),
      member("has_wiki", &Repository::has_wiki),
      member("has_wiki_contents", &Repository::has_wiki_contents),
      member("html_url", &Repository::html_url),
      member("id", &Repository::id),
      member("ignore_whitespace_conflicts", &Repository::ignore_whitespace_conflicts),
      member("internal", &Repository::internal),
      member("internal_tracker", &Repository::internal_tracker),
      member("language", &Repository::language),
      member("languages_url", &Repository::languages_url),
      member("link", &Repository::link),
      member("mirror", &Repository::mirror),
      member("mirror_interval", &Repository::mirror_interval),
      member("mirror_updated", &Repository::mirror_updated),
      member("name", &Repository::name),
      member("object_format_name", &Repository::object_format_name),
      member("open_issues_count", &Repository::open_issues_count),
      member("open_pr_counter", &Repository::open_pr_counter),
      member("original_url", &Repository::original_url),
      member("owner", &Repository::owner),
      member("parent", &Repository::parent),
      member("permissions", &Repository::permissions),
      member("private", &Repository::private_),
      member("release_counter", &Repository::release_counter),
      member("repo_transfer", &Repository::repo_transfer),
      member("size", &Repository::size),
      member<Rule::ssh_url>("ssh_url", &Repository::ssh_url),
      member("stars_count", &Repository::stars_count),
      member("template", &Repository::template_),
      member("topics", &Repository::topics),
      member("updated_at", &Repository::updated_at),
      member("url", &Repository::url),
      member("watchers_count", &Repository::watchers_count),
      member("website", &Repository::website),
      member("wiki_branch", &Repository::wiki_branch),
      member("wiki_clone_url", &Repository::wiki_clone_url),
      member("wiki_ssh_url", &Repository::wiki_ssh_url),
  };
};

// Repository is defined last, after every record its table nests.
QM_FORGEJO_DEFINE_RECORD(Organization)
QM_FORGEJO_DEFINE_RECORD(Team)
QM_FORGEJO_DEFINE_RECORD(RepoTransfer)
QM_FORGEJO_DEFINE_RECORD(ExternalTracker)
QM_FORGEJO_DEFINE_RECORD(ExternalWiki)
QM_FORGEJO_DEFINE_RECORD(InternalTracker)
QM_FORGEJO_DEFINE_RECORD(Permission)
QM_FORGEJO_DEFINE_RECORD(Repository)

}  // namespace qm::forgejo::record

namespace qm::forgejo {

// decode_repository starts from a parsed JSON value and read_repository from the raw body text.
// read_repository is the reader Client::repo_get passes to decode_answer.
Result<Repository> decode_repository(const json::Value& answer) { return record::decode<Repository>(answer); }
Result<Repository> read_repository(std::string_view body) { return record::read_answer<Repository>(body); }
// Writes into the caller's json::Writer, so the repository can sit inside a larger document.
void write(json::Writer& out, const Repository& repo) { record::write_value(out, repo); }
std::string to_pretty_json(const Repository& repo) { return record::pretty(repo); }

std::string to_pretty_json_string(const Repository& repo) { return record::pretty_in_string(repo); }

}  // namespace qm::forgejo
