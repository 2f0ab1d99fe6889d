/*
 * Checks downloaded bytes against the SHA-256 sidecar published beside them. It fetches the
 * sidecar, requires a 2xx status, pulls a digest out of the sidecar's text and compares it with
 * the digest of the bytes.
 */
#include "src/version/checksum.hpp"

#include <fmt/format.h>

#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "lib/text/ascii.hpp"
#include "lib/text/white_space.hpp"
#include "lib/url/redact.hpp"
#include "src/version/registry.hpp"

namespace qm::version {

boost::asio::awaitable<Result<void>> verify_checksum(std::string download_url, std::string_view bytes) {
  std::string sidecar_url = download_url + ".sha256";
  const std::string shown = url::hide_password(sidecar_url);
  auto fetched = fetch("GET", sidecar_url);
  QM_CO_TRY(auto response, co_await std::move(fetched));
  if (response.status < 200 || response.status > 299) {
    Report report(fmt::format("fetch checksum sidecar {}", shown));
    auto failure = status_failure(response);
    // The status failure's own text is the cause when there is one; otherwise the cause is a
    // generic line naming the status.
    report.caused_by(failure ? *failure : fmt::format("HTTP status {} is not a success", response.status));
    co_return fail(std::move(report));
  }
  std::string text = body_text(response);
  auto expected = parse_sha256_sidecar(text);
  if (!expected) {
    co_return fail(
        fmt::format("sidecar at {} did not contain a SHA-256 digest: {}", shown, text::trim_white_space(text)));
  }
  QM_CO_TRY(std::string actual, sha256_hex(bytes));
  // Both sides are lower-case hex, the sidecar's lowered by first_hex_64 and ours printed with
  // {:02x}, so letter case in the sidecar never causes a mismatch.
  if (*expected != actual) {
    co_return fail(
        fmt::format("checksum mismatch: expected {} (from {}), got {}. Refusing to install. Re-run `quillmere "
                    "version update` later, or fetch the binary manually.",
                    *expected, shown, actual));
  }
  QM_LOG(debug, "quillmere::version::update", "checksum verified: " + actual);
  co_return Result<void>{};
}

std::optional<std::string> parse_sha256_sidecar(std::string_view text) {
  // Only the text after the last "=" is tried here; when it holds no digest, the line scan below
  // still runs over the whole text.
  if (auto eq = text.rfind('='); eq != std::string_view::npos) {
    if (auto digest = first_hex_64(text::trim_white_space(text.substr(eq + 1)))) return digest;
  }
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line break is still examined; an empty line just moves the scan on.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (auto digest = first_hex_64(text::trim_white_space(line))) return digest;
  }
  return std::nullopt;
}

std::optional<std::string> first_hex_64(std::string_view text) {
  std::string token(text::first_word(text));
  // The token must be exactly 64 characters, so a longer token is rejected, not truncated.
  if (token.size() != 64) return std::nullopt;
  for (char& c : token) {
    c = text::ascii_lower(c);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return token;
}

Result<std::string> sha256_hex(std::string_view bytes) {
  QM_TRY(crypto::Sha256Digest digest, crypto::sha256(bytes));
  std::string out;
  out.reserve(digest.size() * 2);
  // Each byte becomes two zero-padded digits: 0x0a gives "0a", so 32 bytes make 64 digits.
  for (unsigned char b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

}  // namespace qm::version
