// Structured log events: level, target, message and named fields, written
// as one line each to standard error once `install` has run.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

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

// Reads the filter (QUILLMERE_LOG) and NO_COLOR once; before it runs every
// event is discarded.
void install();

// Whether an event of this level and target would be written. Cheap.
bool enabled(Level level, std::string_view target);

// Formats and writes one event; call only when `enabled` said yes (QM_LOG does).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace qm::log

// Formats nothing unless the event passes the filter.
#define QM_LOG(level, target, message, ...)                                  \
  do {                                                                       \
    if (::qm::log::enabled(::qm::log::Level::level, target))                 \
      ::qm::log::emit(::qm::log::Level::level, target, message, {__VA_ARGS__}); \
  } while (0)
