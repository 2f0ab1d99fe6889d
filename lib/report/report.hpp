// The one failure value of the program: a message, the chain of causes
// (outermost first) and the source location where the report arose.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct SourceLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static SourceLocation from(const std::source_location& loc);
};

class Report {
 public:
  explicit Report(std::string message, std::source_location loc = std::source_location::current());
  Report(std::string message, std::vector<std::string> causes,
         std::source_location loc = std::source_location::current());

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const SourceLocation& location() const { return location_; }

  // Wraps this report: `message` becomes the message, the old message the
  // first cause. The location stays the one where the failure arose.
  Report context(std::string message) &&;
  Report context(std::string message) const&;

  // Appends a cause at the innermost end of the chain.
  Report& caused_by(std::string cause) &;
  Report&& caused_by(std::string cause) &&;

  // The layout printed at the program's entry: "Error: ...", the causes,
  // the location, and a final line break.
  std::string render() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  SourceLocation location_;
};

template <class T>
using Result = std::expected<T, Report>;

// Shorthand for `return qm::fail("...")` in functions returning Result.
inline std::unexpected<Report> fail(std::string message, std::source_location loc = std::source_location::current()) {
  return std::unexpected<Report>(std::in_place, std::move(message), loc);
}

inline std::unexpected<Report> fail(Report report) { return std::unexpected<Report>(std::move(report)); }

// Wraps the failure of `r` (if any) in a context message.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return std::unexpected<Report>(std::move(r.error()).context(std::move(message)));
  return r;
}

}  // namespace qm

// Propagation helpers. QM_TRY(expr) returns the failure of a Result from the
// enclosing function; QM_CO_TRY does the same with co_return in coroutines.
#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

#define QM_TRY(var, expr)                                                                                     \
  auto QM_CONCAT(qm_try_, __LINE__) = (expr);                                                                 \
  if (!QM_CONCAT(qm_try_, __LINE__)) return std::unexpected(std::move(QM_CONCAT(qm_try_, __LINE__)).error()); \
  var = std::move(*QM_CONCAT(qm_try_, __LINE__))

#define QM_CO_TRY(var, expr)                                                                                     \
  auto QM_CONCAT(qm_try_, __LINE__) = (expr);                                                                    \
  if (!QM_CONCAT(qm_try_, __LINE__)) co_return std::unexpected(std::move(QM_CONCAT(qm_try_, __LINE__)).error()); \
  var = std::move(*QM_CONCAT(qm_try_, __LINE__))

// The same for a Result<void>: returns its failure, continues otherwise.
#define QM_TRY_VOID(expr)                                                       \
  do {                                                                          \
    auto qm_try_void_ = (expr);                                                 \
    if (!qm_try_void_) return std::unexpected(std::move(qm_try_void_).error()); \
  } while (0)

#define QM_CO_TRY_VOID(expr)                                                       \
  do {                                                                             \
    auto qm_try_void_ = (expr);                                                    \
    if (!qm_try_void_) co_return std::unexpected(std::move(qm_try_void_).error()); \
  } while (0)
