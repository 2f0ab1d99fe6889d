/*
 * Describes User to the generic record code. Its Table lists the twenty-three members as JSON name
 * and member pointer in declaration order, QM_FORGEJO_DEFINE_RECORD is applied to it, and the
 * public functions forward to the record templates.
 */
#include "lib/forgejo/record.hpp"

namespace qm::forgejo::record {

// Every nested user in the other tables has type User: Repository::owner, RepoTransfer's doer and
// recipient, and Issue's assignee, assignees and user.
template <>
struct Table<User> {
  static constexpr auto members = std::tuple{
      member("active", &User::active),
      member("avatar_url", &User::avatar_url),
      member("created", &User::created),
      member("description", &User::description),
      member("email", &User::email),
      member("followers_count", &User::followers_count),
      member("following_count", &User::following_count),
      member("full_name", &User::full_name),
      member("html_url", &User::html_url),
      member("id", &User::id),
      member("is_admin", &User::is_admin),
      member("language", &User::language),
      member("last_login", &User::last_login),
      member("location", &User::location),
      member("login", &User::login),
      member("login_name", &User::login_name),
      member("prohibit_login", &User::prohibit_login),
      member("pronouns", &User::pronouns),
      member("restricted", &User::restricted),
      member("source_id", &User::source_id),
      member("starred_repos_count", &User::starred_repos_count),
      member("visibility", &User::visibility),
      member("website", &User::website),
  };
};

QM_FORGEJO_DEFINE_RECORD(User)

}  // namespace qm::forgejo::record

namespace qm::forgejo {

// read_user is what Client::user_get_current hands to decode_answer; decode_user starts from a
// parsed value instead.
Result<User> decode_user(const json::Value& answer) { return record::decode<User>(answer); }
Result<User> read_user(std::string_view body) { return record::read_answer<User>(body); }
void write(json::Writer& out, const User& user) { record::write_value(out, user); }
std::string to_pretty_json(const User& user) { return record::pretty(user); }

std::string to_pretty_json_string(const User& user) { return record::pretty_in_string(user); }

}  // namespace qm::forgejo
