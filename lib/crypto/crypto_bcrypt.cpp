#include "lib/crypto/crypto.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <string>

#include <fmt/format.h>

namespace qm::crypto {

namespace {

std::string status_text(NTSTATUS status) {
  return fmt::format("NTSTATUS 0x{:08x}", static_cast<unsigned long>(status));
}

// The SHA-256 provider, opened once: an algorithm handle may be shared by
// any number of threads, and opening one costs more than a short hash.
struct Sha256Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
};

const Sha256Provider& sha256_provider() {
  static const Sha256Provider provider;  // lives to the end of the process
  return provider;
}

}  // namespace

Result<Sha256Digest> sha256(std::string_view bytes) {
  const Sha256Provider& provider = sha256_provider();
  if (!BCRYPT_SUCCESS(provider.status)) {
    return fail(Report("SHA-256 digest failed", {status_text(provider.status)}));
  }
  Sha256Digest digest{};
  // The hash object, unlike a one-shot call, takes an input of any length:
  // each call adds at most ULONG bytes.
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = BCryptCreateHash(provider.handle, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(Report("SHA-256 digest failed", {status_text(status)}));
  while (BCRYPT_SUCCESS(status) && !bytes.empty()) {
    auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG_MAX));
    // BCryptHashData does not write its input; the cast is the API's.
    status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
    bytes.remove_prefix(chunk);
  }
  if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, digest.data(), digest.size(), 0);
  BCryptDestroyHash(hash);
  if (!BCRYPT_SUCCESS(status)) return fail(Report("SHA-256 digest failed", {status_text(status)}));
  return digest;
}

Result<void> random_bytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), ULONG_MAX));
    NTSTATUS status = BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return fail(Report("random bytes unavailable", {status_text(status)}));
    out = out.subspan(chunk);
  }
  return {};
}

bool equal_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  if (a.size() != b.size()) return false;
  // Every byte is read whatever came before; the volatile keeps the compiler
  // from turning the loop into an early-exit compare.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace qm::crypto
