// Reading and writing of the member kinds shared by every record.
#include <fmt/format.h>

#include <algorithm>

#include "lib/forgejo/record.hpp"

namespace qm::forgejo::record {

// Prefixes a member name onto a misfit's path, with a dot only before another name. "" gives
// "owner", "created" gives "owner.created", and "[2]" gives "owner[2]".
Misfit within(Misfit m, std::string_view member) {
  if (m.path.empty() || m.path.front() == '[') {
    m.path.insert(0, member);
  } else {
    m.path.insert(0, fmt::format("{}.", member));
  }
  return m;
}

// Prefixes "[index]", adding a dot only before a name. Index 3 on "" gives "[3]", on "name" gives
// "[3].name", and on "[1]" gives "[3][1]".
Misfit at_index(Misfit m, std::size_t index) {
  std::string prefix = fmt::format("[{}]", index);
  if (!m.path.empty() && m.path.front() != '[') prefix += '.';
  m.path.insert(0, prefix);
  return m;
}

// An empty path means the misfit is the answer itself.
Report describe(const Misfit& m) {
  if (m.path.empty()) return Report(fmt::format("the answer: {}", m.why));
  return Report(fmt::format("`{}`: {}", m.path, m.why));
}

Read read_value(const json::Value& v, bool& out) {
  if (!v.is_bool()) return misfit("expected a boolean");
  out = v.as_bool();
  return {};
}

Read read_value(const json::Value& v, std::int64_t& out) {
  // Range and form are left to get_i64; whatever it refuses gets this one message.
  if (!v.get_i64(out)) return misfit("expected a signed 64-bit integer");
  return {};
}

Read read_value(const json::Value& v, std::string& out) {
  if (!v.is_string()) return misfit("expected a string");
  out = v.as_string();
  return {};
}

Read read_value(const json::Value& v, DateTime& out) {
  if (!v.is_string()) return misfit("expected a string");
  auto parsed = time::parse_rfc3339(v.as_string());
  if (!parsed) return misfit("not an RFC 3339 date-time");
  out = *parsed;
  return {};
}

Read read_value(const json::Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return misfit("expected an object");
  for (const auto& [key, item] : v.as_object()) {
    // The offending key becomes the path. A key already in `out` keeps its earlier value, since
    // emplace never overwrites.
    if (!item.is_string()) return std::unexpected(within(Misfit{{}, "expected a string"}, key));
    out.emplace_hint(out.end(), key, item.as_string());
  }
  return {};
}

Read read_url(const json::Value& v, std::optional<Url>& out) {
  if (!v.is_string()) return misfit("expected a string");
  const std::string& text = v.as_string();
  // An empty string is accepted as no value and leaves `out` untouched.
  if (text.empty()) return {};
  auto parsed = url::parse(text);
  if (!parsed) return misfit("not an absolute URL");
  out = std::move(*parsed);
  return {};
}

Read read_ssh_url(const json::Value& v, std::optional<Url>& out) {
  if (!v.is_string()) return misfit("expected a string");
  const std::string& text = v.as_string();
  if (text.empty()) return {};
  if (auto parsed = url::parse(text)) {
    out = std::move(*parsed);
    return {};
  }
  std::string ssh = "ssh://" + text;
  std::replace(ssh.begin() + 6, ssh.end(), ':', '/');
  if (auto parsed = url::parse(ssh)) out = std::move(*parsed);
  return {};
}

void write_value(json::Writer& w, bool value) { w.boolean(value); }
void write_value(json::Writer& w, std::int64_t value) { w.integer(value); }
void write_value(json::Writer& w, const std::string& value) { w.string(value); }
void write_value(json::Writer& w, const Url& value) { w.string(value.href()); }
void write_value(json::Writer& w, const DateTime& value) { w.string(time::format_rfc3339(value)); }

void write_value(json::Writer& w, const std::map<std::string, std::string>& value) {
  w.begin_object();
  // Keys come out in std::map order, ascending by byte.
  for (const auto& [key, item] : value) {
    w.key(key);
    w.string(item);
  }
  w.end_object();
}

}  // namespace qm::forgejo::record
