/*
 * Turns a forge answer's status and body into an outcome. check_status passes 200. For a status
 * the operation lists, it parses the body, checks that the body has the shape of the forge's error
 * object, and then builds the kind text. Any other status is reported as unexpected.
 * check_total_count only checks the form of the x-total-count header.
 */
#include "lib/forgejo/status.hpp"

#include <charconv>

#include <fmt/format.h>

#include "lib/forgejo/body.hpp"

namespace qm::forgejo {

namespace {

bool optional_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // Absent, null and text pass; any other kind fails the whole object.
  return !v || v->is_null() || v->is_string();
}

// The forge's error object: optional texts "message" and "url", and for 404
// an optional array of texts "errors".
bool fits_error_object(const json::Value& body, bool with_errors) {
  if (!body.is_object() || !optional_text(body, "message") || !optional_text(body, "url")) return false;
  if (!with_errors) return true;
  const json::Value* errors = body.find("errors");
  if (!errors || errors->is_null()) return true;
  if (!errors->is_array()) return false;
  for (const auto& e : errors->as_array()) {
    if (!e.is_string()) return false;
  }
  return true;
}

}  // namespace

std::string unexpected_status(int status) {
  return fmt::format("unexpected status code {} {}", status, httpclient::reason_phrase(status));
}

Result<void> check_status(int status, std::string_view body, std::span<const ListedStatus> listed) {
  if (status == 200) return {};
  for (const auto& entry : listed) {
    if (entry.status != status) continue;
    auto parsed = parse_body(body);
    // The first listed entry with this status decides. Only a 404 body has its "errors" array
    // checked.
    if (!parsed || !fits_error_object(*parsed, status == 404)) return fail(std::string(NOT_STRUCTURED));
    const json::Value* message = parsed->find("message");
    if (!message || message->is_null()) return fail(std::string(entry.kind));
    // fits_error_object has already made sure that a present, non-null message is text.
    return fail(fmt::format("{}: {}", entry.kind, message->as_string()));
  }
  return fail(unexpected_status(status));
}

Result<void> check_total_count(const httpclient::Headers& headers) {
  auto count = headers.first("x-total-count");
  if (!count) return {};
  std::string_view digits = *count;
  // One optional sign, "+" or "-", then decimal digits.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  bool whole = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
               !(digits.front() == '-' && count->starts_with("+"));
  if (!whole) return fail(std::string(NOT_STRUCTURED));
  return {};
}

}  // namespace qm::forgejo
