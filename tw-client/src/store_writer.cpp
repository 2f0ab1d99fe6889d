// The keys.json writer: the canonical layout the tw client writes too.
#include "lib/json/writer.hpp"
#include "tw-client/src/keys.hpp"

namespace qm::tw {

namespace {

// The nine integers in the order the reader's ExpiryElements takes them: year, day of year, hour,
// minute, second, nanosecond, then offset hours, minutes and seconds.
void write_expires_at(json::Writer& w, const time::OffsetDateTime& t) {
  w.begin_array();
  w.integer(t.year);
  w.integer(t.ordinal);
  w.integer(t.hour);
  w.integer(t.minute);
  w.integer(t.second);
  w.integer(t.nanosecond);
  w.integer(t.offset.hours);
  w.integer(t.offset.minutes);
  w.integer(t.offset.seconds);
  w.end_array();
}

// "type" is written first, so the reader's object path finds the tag at once and takes the other
// members as read rather than holding them until it appears.
void write_login(json::Writer& w, const LoginInfo& login) {
  w.begin_object();
  w.key("type");
  if (const auto* oauth = login.as_oauth()) {
    w.string("OAuth");
    w.key("name");
    w.string(oauth->name);
    w.key("token");
    w.string(oauth->token);
    w.key("refresh_token");
    w.string(oauth->refresh_token);
    w.key("expires_at");
    write_expires_at(w, oauth->expires_at);
  } else {
    w.string("Application");
    w.key("name");
    w.string(login.name());
    w.key("token");
    w.string(login.token());
  }
  w.end_object();
}

}  // namespace

// All three members are always written, even when empty, in the maps' own iteration order; the
// reader's append hint then finds hosts already in key order.
std::string write_store(const KeyInfo& store) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_object();
  w.key("hosts");
  w.begin_object();
  for (const auto& [host, login] : store.hosts) {
    w.key(host);
    write_login(w, login);
  }
  w.end_object();
  w.key("aliases");
  w.begin_object();
  for (const auto& [name, target] : store.aliases) {
    w.key(name);
    w.string(target);
  }
  w.end_object();
  w.key("default_ssh");
  w.begin_array();
  for (const auto& text : store.default_ssh) w.string(text);
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace qm::tw
