// Verifying a downloaded build against the digest sidecar published beside
// it ("{download url}.sha256").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/report/report.hpp"

namespace qm::version {

// Fetches the sidecar and succeeds only when its digest equals the SHA-256
// of `bytes`. Writes nothing to disk.
boost::asio::awaitable<Result<void>> verify_checksum(std::string download_url, std::string_view bytes);

// The digest in a sidecar: after its last "=" when a digest stands there
// ("SHA256 (file) = <hex>"), else the first line that begins with one
// ("<hex>  file").
std::optional<std::string> parse_sha256_sidecar(std::string_view text);

// The first white-space separated token of `text`, lower-cased, when it is
// 64 hexadecimal digits.
std::optional<std::string> first_hex_64(std::string_view text);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits; fails only
// when the digest cannot be computed at all.
Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace qm::version
