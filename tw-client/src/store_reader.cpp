// The keys.json reader: a typed reader on the JSON pull reader, so every
// failure carries the exact message and position the tw client's users see.
#include <optional>
#include <utility>
#include <vector>

#include "lib/json/decode.hpp"
#include "lib/json/value.hpp"
#include "lib/json/describe.hpp"
#include "lib/json/reader.hpp"
#include "tw-client/src/keys.hpp"

namespace qm::tw {

namespace {

using json::Reader;
using json::Token;

constexpr std::string_view application_tag = "Application";
constexpr std::string_view oauth_tag = "OAuth";

enum class Variant { application, oauth };

// A login member read whole before the variant's members are examined.
struct Member {
  std::string key;
  json::Value value;
};

// The tag of a login, reported where it stands when it names no variant.
Result<Variant> read_tag(Reader& r) {
  QM_TRY(auto tag, r.read_string("variant identifier"));
  if (tag == application_tag) return Variant::application;
  if (tag == oauth_tag) return Variant::oauth;
  return fail(r.error(json::unknown_variant(tag, {application_tag, oauth_tag})));
}

// The nine integers of an expiry, taken element by element with the checks
// in the order the format has always made them: the first bad element, then
// the first missing one, then the date itself, then extra elements. Failures
// are messages without a position.
class ExpiryElements {
 public:
  // Takes the next element; once one is bad the rest are only counted.
  void add(const json::Value& v) {
    if (!fault_) {
      switch (length_) {
        case 0: take(year_, v); break;
        case 1: take(ordinal_, v); break;
        case 2: take(hour_, v); break;
        case 3: take(minute_, v); break;
        case 4: take(second_, v); break;
        case 5: take(nanosecond_, v); break;
        case 6: take(off_h_, v); break;
        case 7: take(off_m_, v); break;
        case 8: take(off_s_, v); break;
        default: break;
      }
    }
    ++length_;
  }

  json::Decoded<time::OffsetDateTime> finish() {
    static constexpr std::string_view missing[] = {
        "expected year",         "expected day of year",    "expected hour",
        "expected minute",       "expected second",         "expected nanosecond",
        "expected offset hours", "expected offset minutes", "expected offset seconds"};
    if (fault_) return std::unexpected(std::move(*fault_));
    if (length_ < 9) return std::unexpected(std::string(missing[length_]));
    auto t =
        time::OffsetDateTime::from_parts(year_, ordinal_, hour_, minute_, second_, nanosecond_, off_h_, off_m_, off_s_);
    if (!t) return std::unexpected(t.error().message());
    if (length_ > 9) return std::unexpected(json::invalid_length(length_, "9 elements in sequence"));
    return *t;
  }

 private:
  template <class T>
  void take(T& out, const json::Value& v) {
    auto got = json::integer_from<T>(v);
    if (got) out = *got;
    else fault_ = std::move(got).error();
  }

  std::size_t length_ = 0;
  std::optional<std::string> fault_;
  std::int32_t year_ = 0;
  std::uint16_t ordinal_ = 0;
  std::uint8_t hour_ = 0, minute_ = 0, second_ = 0;
  std::uint32_t nanosecond_ = 0;
  std::int8_t off_h_ = 0, off_m_ = 0, off_s_ = 0;
};

json::Decoded<time::OffsetDateTime> expires_at_from(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(json::describe(v), time::OffsetDateTime::description));
  ExpiryElements elements;
  for (const auto& item : v.as_array()) elements.add(item);
  return elements.finish();
}

// The members a variant takes: "name", "token" and, for OAuth,
// "refresh_token" and "expires_at".
class VariantMembers {
 public:
  static constexpr std::string_view names[] = {"name", "token", "refresh_token", "expires_at"};

  explicit VariantMembers(Variant variant) : oauth_(variant == Variant::oauth), count_(oauth_ ? 4 : 2) {}

  std::size_t count() const { return count_; }
  // The index of a member the variant takes, or count().
  std::size_t index_of(std::string_view key) const {
    std::size_t i = 0;
    while (i < count_ && names[i] != key) ++i;
    return i;
  }

  // Takes member `i` from its value (moving its text out).
  json::Decoded<void> take(std::size_t i, json::Value& v) {
    if (i < 3) {
      if (!v.is_string()) return std::unexpected(json::invalid_type(json::describe(v), "a string"));
      texts_[i] = std::move(v.as_string());
      return {};
    }
    return set_expiry(expires_at_from(v));
  }

  json::Decoded<void> set_expiry(json::Decoded<time::OffsetDateTime> t) {
    if (!t) return std::unexpected(std::move(t).error());
    expires_at_ = *t;
    return {};
  }

  std::string& text(std::size_t i) { return texts_[i]; }

  // The login, built in the result's place.
  Result<LoginInfo> build() {
    if (!oauth_)
      return Result<LoginInfo>(std::in_place, LoginInfo::Application{std::move(texts_[0]), std::move(texts_[1])});
    return Result<LoginInfo>(
        std::in_place, LoginInfo::OAuth{std::move(texts_[0]), std::move(texts_[1]), std::move(texts_[2]), expires_at_});
  }

 private:
  bool oauth_;
  std::size_t count_;
  std::string texts_[3];
  time::OffsetDateTime expires_at_;
};

// The object form's members in document order: a member taken twice is a
// duplicate, one of the wrong kind a fault; the first fault is kept and
// reported once the whole login has been read, then the first missing
// member in the variant's order. Members are named by their index in
// VariantMembers::names, found before the value is read (count() for one the
// variant does not take).
class ObjectMembers {
 public:
  explicit ObjectMembers(Variant variant) : login_(variant) {}

  std::size_t index_of(std::string_view key) const { return login_.index_of(key); }

  void offer(std::size_t i, json::Value& value) {
    i = claim(i);
    if (i == login_.count()) return;
    if (auto taken = login_.take(i, value); !taken) fault_ = std::move(taken).error();
  }

  // Reads the value of member `i`: a text the variant takes goes straight
  // into place, anything else is read whole and offered.
  Result<void> read(Reader& r, std::size_t i) {
    std::size_t direct = fault_ ? login_.count() : i;
    if (direct < 3 && !seen_[direct]) {
      QM_TRY(auto token, r.peek_value());
      if (token == Token::string) {
        seen_[direct] = true;
        QM_TRY(login_.text(direct), r.read_string());
        return {};
      }
    }
    if (direct == 3 && !seen_[3]) {
      QM_TRY(auto token, r.peek_value());
      if (token == Token::array) {
        // Taken element by element as read; nothing stands in the way of
        // the claim, so its faults are the ones the whole array would give.
        ExpiryElements elements;
        QM_TRY_VOID(r.begin_array(time::OffsetDateTime::description));
        while (true) {
          QM_TRY(bool more, r.next_element());
          if (!more) break;
          auto item = r.read_value();
          if (!item) return std::unexpected(std::move(item).error());
          elements.add(*item);
        }
        QM_TRY_VOID(r.end_array());
        claim(3);
        if (auto taken = login_.set_expiry(elements.finish()); !taken) fault_ = std::move(taken).error();
        return {};
      }
    }
    QM_TRY(auto value, r.read_value());
    offer(i, value);
    return {};
  }

  // The login once its object is closed, or its first fault placed past it.
  Result<LoginInfo> finish(Reader& r) {
    if (fault_) return fail(r.fail_in_object(*fault_));
    for (std::size_t i = 0; i < login_.count(); ++i)
      if (!seen_[i]) return fail(r.fail_in_object(json::missing_field(VariantMembers::names[i])));
    return login_.build();
  }

 private:
  // The index of a member to take now, or count() when it is ignored or a
  // fault stands already.
  std::size_t claim(std::size_t i) {
    if (fault_ || i == login_.count()) return login_.count();
    if (seen_[i]) {
      fault_ = json::duplicate_field(VariantMembers::names[i]);
      return login_.count();
    }
    seen_[i] = true;
    return i;
  }

  VariantMembers login_;
  bool seen_[4] = {};
  std::optional<std::string> fault_;
};

// The array form: after the tag, the variant's members in their order.
Result<LoginInfo> login_from_elements(Reader& r, Variant variant, std::vector<json::Value>& items) {
  VariantMembers login(variant);
  const bool oauth = variant == Variant::oauth;
  for (std::size_t i = 0; i < login.count(); ++i) {
    if (i >= items.size())
      return fail(r.fail_in_object(
          json::invalid_length(items.size(), oauth ? "struct variant LoginInfo::OAuth with 4 elements"
                                                   : "struct variant LoginInfo::Application with 2 elements")));
    if (auto taken = login.take(i, items[i]); !taken) return fail(r.fail_in_object(taken.error()));
  }
  if (items.size() > login.count())
    return fail(r.fail_in_object(
        json::invalid_length(items.size(), oauth ? "4 elements in sequence" : "2 elements in sequence")));
  return login.build();
}

// One value of "hosts". Faults among the login's members are placed past
// the whole login (and the closing brace of "hosts" when it is the last).
Result<LoginInfo> read_login(Reader& r) {
  QM_TRY(auto token, r.peek_value());
  if (token == Token::object) {
    QM_TRY_VOID(r.begin_object("internally tagged enum LoginInfo"));
    // Members before the tag wait for it; after it they are taken as read.
    std::optional<ObjectMembers> members;
    std::vector<Member> before_tag;
    while (true) {
      QM_TRY(auto key, r.next_key());
      if (!key) break;
      if (*key == "type") {
        if (members) return fail(r.fail_in_object(json::duplicate_field("type")));
        QM_TRY_VOID(r.colon());
        QM_TRY(auto variant, read_tag(r));
        members.emplace(variant);
        for (auto& m : before_tag) members->offer(members->index_of(m.key), m.value);
        continue;
      }
      if (members) {
        std::size_t i = members->index_of(*key);
        QM_TRY_VOID(r.colon());
        QM_TRY_VOID(members->read(r, i));
        continue;
      }
      std::string name(*key);
      QM_TRY_VOID(r.colon());
      QM_TRY(auto value, r.read_value());
      before_tag.push_back(Member{std::move(name), std::move(value)});
    }
    if (!members) return fail(r.fail_in_object(json::missing_field("type")));
    QM_TRY_VOID(r.end_object());
    return members->finish(r);
  }
  if (token == Token::array) {
    QM_TRY_VOID(r.begin_array("internally tagged enum LoginInfo"));
    QM_TRY(bool has_tag, r.next_element());
    if (!has_tag) return fail(r.fail_in_array(json::missing_field("type")));
    QM_TRY(auto variant, read_tag(r));
    std::vector<json::Value> items;
    while (true) {
      QM_TRY(bool more, r.next_element());
      if (!more) break;
      QM_TRY(auto value, r.read_value());
      items.push_back(std::move(value));
    }
    QM_TRY_VOID(r.end_array());
    return login_from_elements(r, variant, items);
  }
  return fail(r.invalid_type("internally tagged enum LoginInfo"));
}

Result<LoginMap> read_hosts(Reader& r) {
  QM_TRY_VOID(r.begin_object("a map"));
  LoginMap hosts;
  while (true) {
    QM_TRY(auto key, r.next_key());
    if (!key) break;
    std::string host(*key);
    QM_TRY_VOID(r.colon());
    auto login = read_login(r);
    if (!login) return std::unexpected(std::move(login).error());
    // Saved stores list their hosts in order: append those at the end.
    if (hosts.empty() || hosts.rbegin()->first < host)
      hosts.emplace_hint(hosts.end(), std::move(host), std::move(*login));
    else hosts.insert_or_assign(std::move(host), std::move(*login));
  }
  QM_TRY_VOID(r.end_object());
  return hosts;
}

Result<AliasMap> read_aliases(Reader& r) {
  QM_TRY_VOID(r.begin_object("a map"));
  AliasMap aliases;
  while (true) {
    QM_TRY(auto key, r.next_key());
    if (!key) break;
    std::string name(*key);
    QM_TRY_VOID(r.colon());
    QM_TRY(auto target, r.read_string());
    aliases.insert_or_assign(std::move(name), std::move(target));
  }
  QM_TRY_VOID(r.end_object());
  return aliases;
}

Result<TextSet> read_default_ssh(Reader& r) {
  QM_TRY_VOID(r.begin_array("a sequence"));
  TextSet set;
  while (true) {
    QM_TRY(bool more, r.next_element());
    if (!more) break;
    QM_TRY(auto text, r.read_string());
    set.insert(std::move(text));
  }
  QM_TRY_VOID(r.end_array());
  return set;
}

constexpr std::string_view key_info = "struct KeyInfo";

Result<KeyInfo> read_object_form(Reader& r) {
  QM_TRY_VOID(r.begin_object(key_info));
  KeyInfo store;
  bool seen_hosts = false, seen_aliases = false, seen_default_ssh = false;
  // Each recognised member once; a second one fails before its value is read.
  auto once = [&](bool& seen, std::string_view name) -> Result<void> {
    if (seen) return fail(r.fail_in_object(json::duplicate_field(name)));
    seen = true;
    return r.colon();
  };
  while (true) {
    QM_TRY(auto key, r.next_key());
    if (!key) break;
    if (*key == "hosts") {
      QM_TRY_VOID(once(seen_hosts, "hosts"));
      QM_TRY(store.hosts, read_hosts(r));
    } else if (*key == "aliases") {
      QM_TRY_VOID(once(seen_aliases, "aliases"));
      QM_TRY(store.aliases, read_aliases(r));
    } else if (*key == "default_ssh") {
      QM_TRY_VOID(once(seen_default_ssh, "default_ssh"));
      QM_TRY(store.default_ssh, read_default_ssh(r));
    } else {
      // Unknown members are dropped; the next save forgets them.
      QM_TRY_VOID(r.colon());
      QM_TRY_VOID(r.skip_value());
    }
  }
  if (!seen_hosts) return fail(r.fail_in_object(json::missing_field("hosts")));
  QM_TRY_VOID(r.end_object());
  return store;
}

Result<KeyInfo> read_array_form(Reader& r) {
  QM_TRY_VOID(r.begin_array(key_info));
  KeyInfo store;
  QM_TRY(bool has_hosts, r.next_element());
  if (!has_hosts) return fail(r.fail_in_array(json::invalid_length(0, "struct KeyInfo with 3 elements")));
  QM_TRY(store.hosts, read_hosts(r));
  QM_TRY(bool has_aliases, r.next_element());
  if (has_aliases) {
    QM_TRY(store.aliases, read_aliases(r));
    QM_TRY(bool has_default_ssh, r.next_element());
    if (has_default_ssh) {
      QM_TRY(store.default_ssh, read_default_ssh(r));
    }
  }
  QM_TRY_VOID(r.end_array());
  return store;
}

}  // namespace

Result<KeyInfo> read_store(std::string_view bytes) {
  Reader r(bytes);
  QM_TRY(auto token, r.peek_value());
  Result<KeyInfo> store = token == Token::object  ? read_object_form(r)
                          : token == Token::array ? read_array_form(r)
                                                  : fail(r.invalid_type(key_info));
  if (!store) return store;
  QM_TRY_VOID(r.end());
  return store;
}

}  // namespace qm::tw
