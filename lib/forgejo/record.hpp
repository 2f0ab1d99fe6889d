// The member-table machinery behind the models: each record lists its members
// once, as (JSON name, member pointer), and reading and writing walk that
// list. A member's kind follows from its C++ type; the one member read by a
// rule of its own (`ssh_url`) says so in its entry.
#pragma once

#include <algorithm>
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
#include <utility>
#include <vector>

#include "lib/forgejo/models.hpp"
#include "lib/json/parse.hpp"
#include "lib/json/reader.hpp"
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

// Whether T is one of the records below (read through a table of its own).
template <class T>
constexpr bool is_record = false;

// Reading (from a parsed value, and straight from the pull reader; see
// stream_fields) and writing of every record, defined beside its table, so a
// record nested in another is read through its own table.
#define QM_FORGEJO_RECORD(R)                     \
  template <>                                    \
  inline constexpr bool is_record<R> = true;     \
  Read read_value(const json::Value& v, R& out); \
  bool stream_value(json::Reader& r, R& out);    \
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
requires std::is_enum_v<E> Read read_value(const json::Value& v, E& out) {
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
void write_value(json::Writer& w, E value) { w.string(EnumNames<E>::names[static_cast<std::size_t>(value)]); }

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
    const json::Value* value = next != object.end() && next->first == entry.name ? &next->second : nullptr;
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

// Reading straight from the pull reader, without a tree. It takes only
// answers that it reads exactly as the tree road does, and gives up (false)
// on everything else: malformed text, a misfit, a member given twice (the
// tree keeps the last one). The caller then reads the answer through the tree
// for the failure's exact message; failures are rare, so they may cost twice.

// Records and arrays of records are streamed; every other member kind is
// read as a value and then by its rule for values, so both roads share it.
template <class T>
constexpr bool streamed = is_record<T>;
template <class K>
constexpr bool streamed<std::vector<K>> = is_record<K>;

template <class K>
requires is_record<K>
bool stream_value(json::Reader& r, std::vector<K>& out) {
  if (!r.begin_array("")) return false;
  while (true) {
    auto more = r.next_element();
    if (!more) return false;
    if (!*more) break;
    if (!stream_value(r, out.emplace_back())) return false;
  }
  return r.end_array().has_value();
}

// A member's value is next: null gives no value, as on the tree road.
inline bool next_is_null(json::Reader& r) {
  auto token = r.peek_value();
  return token && *token == json::Token::null;
}

template <Rule rule, class T>
bool stream_member(json::Reader& r, std::optional<T>& out) {
  if constexpr (streamed<T>) {
    if (next_is_null(r)) return r.read_value().has_value();
    return stream_value(r, out.emplace());
  } else {
    auto v = r.read_value();
    return v && read_member<rule>(&*v, out).has_value();
  }
}

template <Rule rule, class T>
bool stream_member(json::Reader& r, std::unique_ptr<T>& out) {
  if (next_is_null(r)) return r.read_value().has_value();
  out = std::make_unique<T>();
  return stream_value(r, *out);
}

// The table's names, in its (byte) order.
template <class R>
constexpr auto member_names() {
  return std::apply([](const auto&... entry) { return std::array<std::string_view, sizeof...(entry)>{entry.name...}; },
                    Table<R>::members);
}

template <class R, std::size_t I>
bool stream_entry(json::Reader& r, R& out) {
  constexpr const auto& entry = std::get<I>(Table<R>::members);
  return stream_member<std::remove_cvref_t<decltype(entry)>::rule_v>(r, out.*entry.ptr);
}

// A member the answer left out: no value, unless its kind must be present.
template <class R, std::size_t I>
bool absent_entry(R& out) {
  constexpr const auto& entry = std::get<I>(Table<R>::members);
  return read_member<std::remove_cvref_t<decltype(entry)>::rule_v>(nullptr, out.*entry.ptr).has_value();
}

template <class R, std::size_t... I>
bool stream_fields(json::Reader& r, R& out, std::index_sequence<I...>) {
  static constexpr auto names = member_names<R>();
  static constexpr bool (*readers[])(json::Reader&, R&) = {&stream_entry<R, I>...};
  static constexpr bool (*absent[])(R&) = {&absent_entry<R, I>...};
  if (!r.begin_object("")) return false;
  std::array<bool, sizeof...(I)> seen{};
  while (true) {
    auto key = r.next_key();
    if (!key) return false;
    if (!*key) break;
    const std::size_t index = std::lower_bound(names.begin(), names.end(), **key) - names.begin();
    const bool known = index < names.size() && names[index] == **key;
    if (!r.colon()) return false;
    if (!known) {
      // Dropped, but read whole: the tree road checks its text too.
      if (!r.read_value()) return false;
      continue;
    }
    if (seen[index]) return false;
    seen[index] = true;
    if (!readers[index](r, out)) return false;
  }
  if (!r.end_object()) return false;
  for (std::size_t i = 0; i < sizeof...(I); ++i) {
    if (!seen[i] && !absent[i](out)) return false;
  }
  return true;
}

template <class R>
bool stream_fields(json::Reader& r, R& out) {
  return stream_fields(r, out, std::make_index_sequence<std::tuple_size_v<decltype(Table<R>::members)>>());
}

#define QM_FORGEJO_DEFINE_RECORD(R)                                             \
  Read read_value(const json::Value& v, R& out) { return read_fields(v, out); } \
  bool stream_value(json::Reader& r, R& out) { return stream_fields(r, out); }  \
  void write_value(json::Writer& w, const R& value) { write_fields(w, value); }

// The report of an answer that does not fit, naming where it does not.
Report describe(const Misfit& m);

template <class T>
Result<T> decode(const json::Value& answer) {
  T out;
  if (auto r = read_value(answer, out); !r) return std::unexpected(describe(r.error()));
  return out;
}

// A forge answer's body read into the model: straight from the pull reader
// when it fits, else through the tree, whose failure is the JSON reader's
// (malformed text) or the misfit's.
template <class T>
Result<T> read_answer(std::string_view body) {
  {
    json::Reader r(body);
    T out;
    if (stream_value(r, out) && r.end()) return out;
  }
  QM_TRY(json::Value value, json::parse(body));
  return decode<T>(value);
}

template <class T>
std::string pretty(const T& value) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  write_value(w, value);
  return out;
}

// The pretty text as a JSON string literal, escaped as it is written.
template <class T>
std::string pretty_in_string(const T& value) {
  std::string out = "\"";
  json::Writer w(out, json::Style::pretty_in_string);
  write_value(w, value);
  out += '"';
  return out;
}

}  // namespace qm::forgejo::record
