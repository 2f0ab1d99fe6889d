// The member-table machinery behind the models: each record lists its members
// once, as (JSON name, member pointer), and reading and writing walk that
// list. A member's kind follows from its C++ type; the one member read by a
// rule of its own (`ssh_url`) says so in its entry.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lib/forgejo/models.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"

namespace qm::forgejo::record {

// Where and why an answer does not fit the model. The path grows outward as
// the failure travels up: "labels[0].url".
struct Misfit {
  std::string path;
  std::string_view why;
};
using Read = std::expected<void, Misfit>;

inline std::unexpected<Misfit> misfit(std::string_view why) { return std::unexpected(Misfit{{}, why}); }

// Prefixes the failure's path with a member name or an array position.
Misfit within(Misfit m, std::string_view member);
Misfit at_index(Misfit m, std::size_t index);

enum class Rule : std::uint8_t { plain, ssh_url };

template <class R, class M, Rule rule>
struct Member {
  static constexpr Rule rule_v = rule;
  std::string_view name;
  M R::*ptr;
};

template <Rule rule = Rule::plain, class R, class M>
constexpr Member<R, M, rule> member(std::string_view name, M R::*ptr) {
  return {name, ptr};
}

// Specialised next to each record: `static constexpr auto members = std::tuple{...};`
template <class R>
struct Table;

// Specialised next to each enumeration: `static constexpr std::array names{...};`
// in the order of the enumerators.
template <class E>
struct EnumNames;

// Reading and writing of every record, defined beside its table, so a record
// nested in another is read through its own table.
#define QM_FORGEJO_RECORD(R)                    \
  Read read_value(const json::Value& v, R& out); \
  void write_value(json::Writer& w, const R& value);
QM_FORGEJO_RECORD(User)
QM_FORGEJO_RECORD(Organization)
QM_FORGEJO_RECORD(Team)
QM_FORGEJO_RECORD(RepoTransfer)
QM_FORGEJO_RECORD(ExternalTracker)
QM_FORGEJO_RECORD(ExternalWiki)
QM_FORGEJO_RECORD(InternalTracker)
QM_FORGEJO_RECORD(Permission)
QM_FORGEJO_RECORD(Repository)
QM_FORGEJO_RECORD(Attachment)
QM_FORGEJO_RECORD(Label)
QM_FORGEJO_RECORD(Milestone)
QM_FORGEJO_RECORD(PullRequestMeta)
QM_FORGEJO_RECORD(RepositoryMeta)
QM_FORGEJO_RECORD(Issue)
#undef QM_FORGEJO_RECORD

// Scalars.
Read read_value(const json::Value& v, bool& out);
Read read_value(const json::Value& v, std::int64_t& out);
Read read_value(const json::Value& v, std::string& out);
Read read_value(const json::Value& v, DateTime& out);
Read read_value(const json::Value& v, std::map<std::string, std::string>& out);
void write_value(json::Writer& w, bool value);
void write_value(json::Writer& w, std::int64_t value);
void write_value(json::Writer& w, const std::string& value);
void write_value(json::Writer& w, const Url& value);
void write_value(json::Writer& w, const DateTime& value);
void write_value(json::Writer& w, const std::map<std::string, std::string>& value);

// A URL member's text: an absolute URL, or no value for the empty text.
Read read_url(const json::Value& v, std::optional<Url>& out);
// `ssh_url`: as a URL, else the scp-like form as "ssh://" with ":" turned
// into "/", else no value.
Read read_ssh_url(const json::Value& v, std::optional<Url>& out);

template <class E>
  requires std::is_enum_v<E>
Read read_value(const json::Value& v, E& out) {
  if (!v.is_string()) return misfit("expected a string");
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v.as_string()) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return misfit("not one of the known values");
}

template <class E>
  requires std::is_enum_v<E>
void write_value(json::Writer& w, E value) {
  w.string(EnumNames<E>::names[static_cast<std::size_t>(value)]);
}

template <class K>
Read read_value(const json::Value& v, std::vector<K>& out) {
  if (!v.is_array()) return misfit("expected an array");
  const auto& items = v.as_array();
  out.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto r = read_value(items[i], out[i]); !r) return std::unexpected(at_index(std::move(r.error()), i));
  }
  return {};
}

template <class K>
void write_value(json::Writer& w, const std::vector<K>& items) {
  w.begin_array();
  for (const auto& item : items) write_value(w, item);
  w.end_array();
}

template <class T>
constexpr bool must_be_present = std::is_same_v<T, Url> || std::is_same_v<T, DateTime>;

// One member, `v` being its value in the answer or nullptr when absent.
template <Rule rule, class T>
Read read_member(const json::Value* v, std::optional<T>& out) {
  if (!v) {
    if constexpr (must_be_present<T>) return misfit("missing");
    return {};
  }
  if (v->is_null()) return {};
  if constexpr (rule == Rule::ssh_url) {
    return read_ssh_url(*v, out);
  } else if constexpr (std::is_same_v<T, Url>) {
    return read_url(*v, out);
  } else {
    return read_value(*v, out.emplace());
  }
}

template <Rule rule, class T>
Read read_member(const json::Value* v, std::unique_ptr<T>& out) {
  if (!v || v->is_null()) return {};
  out = std::make_unique<T>();
  return read_value(*v, *out);
}

// `value` is an optional or a pointer: null when it holds nothing.
template <class Holder>
void write_member(json::Writer& w, const Holder& value) {
  if (value) {
    write_value(w, *value);
  } else {
    w.null();
  }
}

// Whether a table lists its members in ascending byte order of their names,
// the order of the forge's members in a parsed object.
template <class R>
constexpr bool in_byte_order() {
  return std::apply(
      [](const auto&... entry) {
        std::string_view names[] = {entry.name...};
        for (std::size_t i = 1; i < sizeof...(entry); ++i) {
          if (!(names[i - 1] < names[i])) return false;
        }
        return true;
      },
      Table<R>::members);
}

template <class R>
Read read_fields(const json::Value& v, R& out) {
  static_assert(in_byte_order<R>(), "a record's members must be listed in ascending byte order");
  if (!v.is_object()) return misfit("expected an object");
  const auto& object = v.as_object();
  // Table and object share one order, so one forward pass over the object
  // finds every member.
  auto next = object.begin();
  std::optional<Misfit> failure;
  auto read_one = [&](const auto& entry) {
    while (next != object.end() && std::string_view(next->first) < entry.name) ++next;
    const json::Value* value =
        next != object.end() && next->first == entry.name ? &next->second : nullptr;
    auto r = read_member<std::remove_cvref_t<decltype(entry)>::rule_v>(value, out.*entry.ptr);
    if (!r) failure = within(std::move(r.error()), entry.name);
    return r.has_value();
  };
  std::apply([&](const auto&... entry) { (void)(read_one(entry) && ...); }, Table<R>::members);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

template <class R>
void write_fields(json::Writer& w, const R& value) {
  w.begin_object();
  std::apply([&](const auto&... entry) { ((w.key(entry.name), write_member(w, value.*entry.ptr)), ...); },
             Table<R>::members);
  w.end_object();
}

#define QM_FORGEJO_DEFINE_RECORD(R)                                                  \
  Read read_value(const json::Value& v, R& out) { return read_fields(v, out); } \
  void write_value(json::Writer& w, const R& value) { write_fields(w, value); }

// The report of an answer that does not fit, naming where it does not.
Report describe(const Misfit& m);

template <class T>
Result<T> decode(const json::Value& answer) {
  T out;
  if (auto r = read_value(answer, out); !r) return std::unexpected(describe(r.error()));
  return out;
}

template <class T>
std::string pretty(const T& value) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  write_value(w, value);
  return out;
}

}  // namespace qm::forgejo::record
