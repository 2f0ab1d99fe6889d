#include "lib/crypto/crypto.hpp"

#include <sys/random.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/dynlib/dynlib.hpp"

namespace qm::crypto {

namespace {

// libcrypto is opened on the first digest rather than linked: mapping it
// costs every start, and serving over standard input/output never needs it.
struct Library {
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&ERR_get_error) get_error = nullptr;
  decltype(&ERR_clear_error) clear_error = nullptr;
  decltype(&ERR_error_string_n) error_string = nullptr;
};

Result<Library> open_library() {
  auto handle = dynlib::open("libcrypto.so.3");
  if (!handle) return fail(Report("SHA-256 digest failed", {handle.error()}));
  Library l;
  dynlib::Binder bind(*handle);
  bind("EVP_Digest", l.digest);
  bind("EVP_sha256", l.sha256);
  bind("ERR_get_error", l.get_error);
  bind("ERR_clear_error", l.clear_error);
  bind("ERR_error_string_n", l.error_string);
  if (!bind.missing().empty()) return fail(Report("SHA-256 digest failed", {"libcrypto.so.3 lacks " + bind.missing()}));
  return l;
}

const Result<Library>& library() {
  static const Result<Library> loaded = open_library();
  return loaded;
}

// The library's own words for its most recent failure on this thread.
std::string last_error(const Library& l) {
  unsigned long code = l.get_error();
  l.clear_error();
  if (code == 0) return "no further detail";
  char text[256];
  l.error_string(code, text, sizeof text);
  return text;
}

}  // namespace

Result<Sha256Digest> sha256(std::string_view bytes) {
  const auto& l = library();
  if (!l) return fail(l.error());
  Sha256Digest digest{};
  unsigned int length = 0;
  if (l->digest(bytes.data(), bytes.size(), digest.data(), &length, l->sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return fail(Report("SHA-256 digest failed", {last_error(*l)}));
  }
  return digest;
}

// The kernel's generator; it blocks only until it is first seeded.
Result<void> random_bytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Report("random bytes unavailable", {std::strerror(errno)}));
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

bool equal_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Keeps the compiler from leaving the loop at the first difference.
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace qm::crypto
