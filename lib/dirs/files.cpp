#include "lib/dirs/files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "lib/dirs/files_backend.hpp"
#include "lib/sys/sys.hpp"

namespace qm::dirs {

namespace fs = std::filesystem;

Result<void> create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(sys::error_text(ec));
  return {};
}

namespace {

using Pid = std::uint32_t;

// ".keys.json." for the target keys.json: the start of its temporary names.
std::string temporary_prefix(const fs::path& target) {
  return fmt::format(".{}.", sys::utf8_of_path(target.filename()));
}

}  // namespace

namespace detail {

Result<fs::path> temporary_sibling(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  auto name = fmt::format("{}{}.{}.{:08x}.tmp", temporary_prefix(target), sys::process_id(), counter.fetch_add(1),
                          static_cast<std::uint32_t>(random()));
  QM_TRY(fs::path file, sys::path_of_utf8(name));
  return target.parent_path() / file;
}

}  // namespace detail

namespace {

// Decimal digits, or lower-case hexadecimal ones; at least one.
bool all_of_digits(std::string_view text, bool hex) {
  if (text.empty()) return false;
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
    if (!digit) return false;
  }
  return true;
}

// The writer's process id when `name` is a temporary name of `target` in
// exactly the form temporary_sibling gives.
std::optional<Pid> temporary_writer(std::string_view name, const fs::path& target) {
  std::string prefix = temporary_prefix(target);
  constexpr std::string_view suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto first_dot = middle.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = middle.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  std::string_view pid = middle.substr(0, first_dot);
  std::string_view count = middle.substr(first_dot + 1, second_dot - first_dot - 1);
  std::string_view random = middle.substr(second_dot + 1);
  if (!all_of_digits(pid, false) || !all_of_digits(count, false) || random.size() != 8 ||
      !all_of_digits(random, true) || pid.size() > 10)
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : pid) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<Pid>::max())) return std::nullopt;
  return static_cast<Pid>(value);
}

// A temporary file younger than this may belong to a rewrite in flight in
// another process whose id means something else here (another pid
// namespace, another machine on a shared folder); a rewrite takes far less.
constexpr auto STALE_AGE = std::chrono::minutes(1);

}  // namespace

// Stale means old and of a writer that is gone, or of this process's id but
// older than any rewrite of its own (a former process that had the same
// id). Anything else is left alone.
void detail::remove_stale_temporaries(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const auto old = fs::file_time_type::clock::now() - STALE_AGE;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // The non-throwing increment: a folder that changes or fails mid-scan
  // just ends the scan.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    auto writer = temporary_writer(sys::utf8_of_path(entry.path().filename()), target);
    std::error_code entry_ec;
    if (!writer || !entry.is_regular_file(entry_ec)) continue;
    auto written = entry.last_write_time(entry_ec);
    if (entry_ec || written > old) continue;
    if (*writer == sys::process_id() || sys::process_is_gone(*writer)) fs::remove(entry.path(), entry_ec);
  }
}

}  // namespace qm::dirs
