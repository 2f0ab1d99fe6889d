/*
 * Turns the fake forge's JSON record of received requests into `RecordedRequest` values, and looks
 * up their headers without regard to case. Only a record that is not a JSON array raises an error.
 * A field that is missing or has the wrong type becomes an empty string, `false` or a skipped
 * header, so a test sees a plain value.
 */
#include "tests/support/recorded.hpp"

#include <stdexcept>
#include <strings.h>

#include "lib/json/parse.hpp"

namespace qm::test {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The lengths are compared first because `strncasecmp` over `n.size()` bytes alone would let a
    // shorter name match a longer one. With duplicate names, the first one found wins.
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

std::vector<RecordedRequest> recorded_requests(FakeForge& forge) {
  auto parsed = json::parse(forge.requests_json());
  // A parse failure and any non-array top level are the only errors.
  if (!parsed || !parsed->is_array()) throw std::runtime_error("the fake forge's record is not a JSON array");
  auto text = [](const json::Value& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  std::vector<RecordedRequest> out;
  for (const auto& entry : parsed->as_array()) {
    RecordedRequest r;
    r.method = text(entry, "method");
    r.target = text(entry, "target");
    r.path = text(entry, "path");
    r.query = text(entry, "query");
    r.body = text(entry, "body");
    const json::Value* proxied = entry.find("proxied");
    // `proxied` is true only for a JSON `true`; a missing field or another type counts as false.
    r.proxied = proxied && proxied->is_bool() && proxied->as_bool();
    if (const json::Value* headers = entry.find("headers"); headers && headers->is_array()) {
      for (const auto& h : headers->as_array()) {
        // Only entries that are exactly two strings become headers, and they keep the order in
        // which they were recorded.
        if (h.is_array() && h.as_array().size() == 2 && h.as_array()[0].is_string() && h.as_array()[1].is_string())
          r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qm::test
