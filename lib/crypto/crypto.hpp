// SHA-256, random bytes and a constant-time comparison, from the operating
// system's own cryptography: on Linux the kernel's generator and OpenSSL's
// libcrypto (opened on the first digest), on Windows BCrypt.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "lib/report/report.hpp"

namespace qm::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of `bytes`. Fails only when the library cannot set up
// the hash (out of memory, a provider that will not load).
Result<Sha256Digest> sha256(std::string_view bytes);

// Fills `out` from the system's cryptographically secure generator. A failure
// means nothing unguessable can be had: the caller must not fall back.
Result<void> random_bytes(std::span<unsigned char> out);

// True when `a` and `b` hold the same bytes. For equal sizes the time taken
// does not depend on where they differ; different sizes are unequal at once.
bool equal_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b);

}  // namespace qm::crypto
