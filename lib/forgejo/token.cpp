/*
 * Writes the JSON body of a refresh-token request and reads the token endpoint's answer. A 200
 * body is read into a TokenAnswer. A 4xx body is read into a TokenError, whose description becomes
 * the failure text and whose code goes to the caller. Both readers pull members straight from
 * json::Reader, skip unknown members, refuse a repeated member that they read with read_once, and
 * check their required members before closing the object.
 */
#include "lib/forgejo/token.hpp"

#include <optional>

#include "lib/forgejo/status.hpp"
#include "lib/json/reader.hpp"
#include "lib/json/writer.hpp"

namespace qm::forgejo {

namespace {

constexpr std::string_view DECODE_FAILURE = "error decoding response body";

// Reads one optional-once member: a second occurrence is a failure.
template <class T, class Read>
Result<void> read_once(json::Reader& r, std::optional<T>& slot, std::string_view key, Read read) {
  // The check comes before the colon, so a repeated member fails at its key, before its value is
  // read.
  if (slot) return fail(r.fail_in_object(json::duplicate_field(key)));
  QM_TRY_VOID(r.colon());
  QM_TRY(auto v, read());
  slot = std::move(v);
  return {};
}

Result<TokenAnswer> parse_token_answer(std::string_view body) {
  json::Reader r(body);
  std::optional<std::string> access, refresh, type;
  std::optional<std::uint32_t> expires;
  QM_TRY_VOID(r.begin_object("struct TokenResponse"));
  for (;;) {
    QM_TRY(auto key, r.next_key());
    if (!key) break;
    std::string k(*key);
    auto text = [&] { return r.read_string(); };
    if (k == "access_token") {
      QM_TRY_VOID(read_once(r, access, k, text));
    } else if (k == "refresh_token") {
      QM_TRY_VOID(read_once(r, refresh, k, text));
    } else if (k == "token_type") {
      QM_TRY_VOID(read_once(r, type, k, text));
    } else if (k == "expires_in") {
      // expires_in is read as an unsigned 32-bit integer.
      QM_TRY_VOID(read_once(r, expires, k, [&] { return r.read_integer<std::uint32_t>(); }));
    } else {
      // Unknown members are read past, colon and value, and then ignored.
      QM_TRY_VOID(r.colon());
      QM_TRY_VOID(r.skip_value());
    }
  }
  // Missing members are checked before end_object, so the failure is reported from inside the
  // object.
  if (!access) return fail(r.fail_in_object(json::missing_field("access_token")));
  if (!refresh) return fail(r.fail_in_object(json::missing_field("refresh_token")));
  if (!type) return fail(r.fail_in_object(json::missing_field("token_type")));
  if (!expires) return fail(r.fail_in_object(json::missing_field("expires_in")));
  QM_TRY_VOID(r.end_object());
  // Text after the closing brace fails the answer.
  QM_TRY_VOID(r.end());
  return TokenAnswer{std::move(*access), std::move(*refresh), std::move(*type), *expires};
}

struct TokenError {
  std::string description;
  std::string code;  // "error" when it is a string, else empty
};

Result<TokenError> parse_token_error(std::string_view body) {
  json::Reader r(body);
  std::optional<std::string> description;
  std::string code;
  QM_TRY_VOID(r.begin_object("struct TokenError"));
  for (;;) {
    QM_TRY(auto key, r.next_key());
    if (!key) break;
    if (*key == "error_description") {
      QM_TRY_VOID(read_once(r, description, "error_description", [&] { return r.read_string(); }));
      continue;
    }
    // "error" is kept only when it is a string. Any other kind of "error", and every unknown
    // member, is skipped instead of failing the answer.
    const bool is_code = *key == "error";
    QM_TRY_VOID(r.colon());
    QM_TRY(auto kind, r.peek_value());
    if (is_code && kind == json::Token::string) {
      QM_TRY(code, r.read_string());
    } else {
      QM_TRY_VOID(r.skip_value());
    }
  }
  // Only error_description is required; a missing or non-string "error" leaves the code empty.
  if (!description) return fail(r.fail_in_object(json::missing_field("error_description")));
  QM_TRY_VOID(r.end_object());
  QM_TRY_VOID(r.end());
  return TokenError{std::move(*description), std::move(code)};
}

}  // namespace

// The members are written in a fixed order, and client_secret is always empty.
std::string token_request_body(std::string_view refresh_token, std::string_view client_id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("grant_type");
  w.string("refresh_token");
  w.key("refresh_token");
  w.string(refresh_token);
  w.key("client_id");
  w.string(client_id);
  w.key("client_secret");
  w.string("");
  w.end_object();
  return out;
}

Result<TokenAnswer> read_token_answer(int status, std::string_view body, std::string* error_code) {
  if (status == 200) {
    // The reader's message may quote the answer, which carries tokens: keep
    // it out of the report.
    auto answer = parse_token_answer(body);
    if (!answer) return fail(std::string(DECODE_FAILURE));
    return answer;
  }
  // Only 4xx answers are read as token errors. When error_code is non-null, it receives the error
  // text, or empty.
  if (status >= 400 && status <= 499) {
    auto refusal = parse_token_error(body);
    if (!refusal) return fail(std::string(DECODE_FAILURE));
    if (error_code) *error_code = std::move(refusal->code);
    return fail("api error: " + refusal->description);
  }
  // Every other status, including 2xx codes other than 200, fails as unexpected without its body
  // being read.
  return fail(unexpected_status(status));
}

}  // namespace qm::forgejo
