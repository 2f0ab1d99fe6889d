// Structured log events: level, target, message and named fields, written
// as one line each to standard error once `install` has run.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

struct Field {
  std::string_view name;
  std::string value;
  bool quoted = false;  // plain text values are written in double quotes
};

// A field written as its display text.
inline Field display(std::string_view name, std::string value) { return {name, std::move(value), false}; }
// A plain text field, written quoted and escaped.
inline Field text(std::string_view name, std::string value) { return {name, std::move(value), true}; }

// A named region of work that encloses events, with its own fields.
// Callers keep their spans and pass them to QM_LOG_IN; nothing is tracked
// per thread, so spans survive coroutines that hop threads.
struct Span {
  std::string_view name;
  std::vector<Field> fields;
};

// Reads the filter from the variable `filter_variable` and NO_COLOR once;
// before it runs every event is discarded.
void install(const char* filter_variable);

// Whether an event of this level and target would be written. Cheap.
bool enabled(Level level, std::string_view target);

// Formats and writes one event; call only when `enabled` said yes (QM_LOG does).
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The same for an event inside `spans` (outermost first).
void emit_in(std::span<const Span> spans, Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields = {});

// ---- The pieces behind `install`, public so they can be tested and reused.

// The level filter: an ordered set of directives, each an optional target
// and a limit. Read-only once built.
class Filter {
 public:
  // `value` is the filter variable's text; nullopt when it is unset or not
  // valid UTF-8 (both mean "info"). An empty text lets nothing pass; a
  // value with any malformed directive is discarded for "info".
  static Filter parse(std::optional<std::string_view> value);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::optional<std::string> target;
    int limit;  // a Level, or 5 for off
  };
  static std::optional<std::vector<Directive>> parse_directives(std::string_view value);

  std::vector<Directive> directives_;
  int least_limit_ = 5;  // events below every directive's limit are rejected at once
};

// What the environment decides, read once: the filter from
// `filter_variable`, the colour from NO_COLOR.
struct Settings {
  Filter filter;
  bool colour;
};
Settings settings_from_env(const char* filter_variable);

// Receives each formatted line, line break included, in one piece.
using Sink = std::function<void(std::string_view line)>;

// Writes all of `text` to `fd` with one write call (more only when the
// system takes part of it), serialised with every other such write to the
// same stream in this process, so whole lines never interleave. Failures
// are ignored.
void write_all(int fd, std::string_view text);

// write_all on standard error.
void write_stderr(std::string_view line);

// Makes `settings` and `sink` the process-wide receiver of events. The
// program installs once; tests may install again.
void install(Settings settings, Sink sink);

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::span<const Span> spans = {};
};

// One complete line for `event` at instant `at`, ending in a line break.
std::string format_line(const Event& event, bool colour, std::chrono::system_clock::time_point at);

}  // namespace qm::log

// Formats nothing unless the event passes the filter.
#define QM_LOG(level, target, message, ...)                                     \
  do {                                                                          \
    if (::qm::log::enabled(::qm::log::Level::level, target))                    \
      ::qm::log::emit(::qm::log::Level::level, target, message, {__VA_ARGS__}); \
  } while (0)

#define QM_LOG_IN(spans, level, target, message, ...)                                     \
  do {                                                                                    \
    if (::qm::log::enabled(::qm::log::Level::level, target))                              \
      ::qm::log::emit_in(spans, ::qm::log::Level::level, target, message, {__VA_ARGS__}); \
  } while (0)
