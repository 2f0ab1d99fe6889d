/*
 * Turns log events into single text lines and hands them to the installed sink. A directive
 * filter, parsed from a comma-separated environment value, decides per level and target whether an
 * event passes. `install` publishes settings and sink through an atomic pointer that `enabled` and
 * `emit` read without locking, and older states are kept so a concurrent reader never sees freed
 * memory. `format_line` builds timestamp, padded level, spans, target, message and fields, escapes
 * terminal control bytes and can wrap pieces in ANSI colour codes. `write_all` serialises writes
 * per stream so lines from different threads don't interleave.
 */
#include "lib/log/log.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <atomic>

#include <unistd.h>

#include <fmt/format.h>

#include "lib/text/ascii.hpp"
#include "lib/sys/sys.hpp"

namespace qm::log {

namespace {

// The limit meaning off sits one past error, so no event level can reach it in `Filter::enabled`.
constexpr int kOff = 5;

// Maps a level word in any letter case to its index, which equals the Level value: "WARN" gives 3
// and "off" gives 5.
std::optional<int> parse_level(std::string_view word) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i)
    if (text::ascii_iequals(word, names[i])) return i;
  return std::nullopt;
}

// Targets are module paths: letters, digits, "_", "-", "." and "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct State {
  Settings settings;
  Sink sink;
};

// Null until the first install, so every event before then is dropped.
std::atomic<const State*> g_state{nullptr};
std::mutex g_install_mutex;
// Every state ever installed stays alive: another thread may still be
// reading the previous one.
std::vector<std::unique_ptr<State>>& installed_states() {
  static std::vector<std::unique_ptr<State>> states;
  return states;
}

constexpr std::string_view kReset = "\x1b[0m";

// Wraps `piece` in an SGR escape and a reset when colour is on; sgr "31" gives ESC[31m, the piece,
// then ESC[0m.
void styled(std::string& out, bool colour, std::string_view sgr, std::string_view piece) {
  if (!colour) {
    out += piece;
    return;
  }
  out += "\x1b[";
  out += sgr;
  out += 'm';
  out += piece;
  out += kReset;
}

// Writes the C1 control at `i` (two bytes in UTF-8) as "\u{..}"; false
// when there is none.
bool append_c1(std::string& out, std::string_view s, std::size_t& i) {
  // Only 0xC2 followed by 0x80–0x9F is a C1 control; a 0xC2 at the very end of the text is copied
  // as is.
  if (static_cast<unsigned char>(s[i]) != 0xC2 || i + 1 >= s.size()) return false;
  unsigned char next = static_cast<unsigned char>(s[i + 1]);
  if (next < 0x80 || next > 0x9F) return false;
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
  // Steps over the lead byte; the caller's loop increment then skips the second byte.
  ++i;
  return true;
}

void append_message(std::string& out, std::string_view m) {
  for (std::size_t i = 0; i < m.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(m[i]);
    // BEL, backspace, form feed, ESC and DEL are shown as \xNN so a message cannot drive the
    // terminal; line breaks and tabs pass through unchanged.
    if (c == 0x07 || c == 0x08 || c == 0x0c || c == 0x1b || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (!append_c1(out, m, i)) {
      out += m[i];
    }
  }
}

void append_quoted(std::string& out, std::string_view v) {
  out += '"';
  for (std::size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (!append_c1(out, v, i)) {
          out += v[i];
        }
    }
  }
  out += '"';
}

// Fields as " name=value"; `first` drops the blank before the first one.
void append_fields(std::string& out, std::span<const Field> fields, bool colour, bool first) {
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    styled(out, colour, "3", f.name);
    styled(out, colour, "2", "=");
    if (f.quoted) {
      append_quoted(out, f.value);
    } else {
      out += f.value;
    }
  }
}

void dispatch(const State& state, const Event& event) {
  state.sink(format_line(event, state.settings.colour, std::chrono::system_clock::now()));
}

}  // namespace

std::optional<std::vector<Filter::Directive>> Filter::parse_directives(std::string_view value) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // Using `<=` makes one pass after the last comma so the trailing piece is read; empty pieces are
  // skipped, and an empty value yields an empty list rather than nullopt.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    std::string_view piece =
        trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view target = piece.substr(0, eq);
      auto level = parse_level(piece.substr(eq + 1));
      // One bad directive rejects the whole value, as "net=loud" or "a b=info" would.
      if (!valid_target(target) || !level) return std::nullopt;
      out.push_back({std::string(target), *level});
    } else if (auto level = parse_level(piece)) {
      out.push_back({std::nullopt, *level});
    } else if (valid_target(piece)) {
      // A bare target enables every level for that target.
      out.push_back({std::string(piece), static_cast<int>(Level::trace)});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Filter Filter::parse(std::optional<std::string_view> value) {
  Filter f;
  std::optional<std::vector<Directive>> directives;
  if (value) directives = parse_directives(*value);
  if (!directives) directives = std::vector<Directive>{{std::nullopt, static_cast<int>(Level::info)}};
  f.directives_ = std::move(*directives);
  // The limit starts at 5, so an empty directive list keeps 5 and rejects every event.
  for (const Directive& d : f.directives_) f.least_limit_ = std::min(f.least_limit_, d.limit);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const int lv = static_cast<int>(level);
  // Fast path: with "warn,net=debug" the least limit is 1, so trace is rejected without scanning.
  if (lv < least_limit_) return false;
  // The longest matching target decides; among equals the later directive.
  const Directive* best = nullptr;
  const Directive* global = nullptr;
  for (const Directive& d : directives_) {
    if (!d.target) {
      global = &d;
    } else if (target.starts_with(*d.target) && (best == nullptr || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  const Directive* decider = best != nullptr ? best : global;
  // With "info,net=debug", debug from "net::io" passes via net (1 >= 1), while debug from "db"
  // falls to the global info and fails (1 < 2); with no global and no match nothing passes.
  return decider != nullptr && lv >= decider->limit;
}

Settings settings_from_env(const char* filter_variable) {
  auto no_color = sys::env_text("NO_COLOR");
  // Colour stays on when NO_COLOR is unset or empty; any non-empty value turns it off.
  return Settings{Filter::parse(sys::env_text(filter_variable)), !no_color || no_color->empty()};
}

void write_all(int fd, std::string_view text) {
  // One lock per standard stream, so a stalled reader of one never holds
  // up the other.
  static std::mutex locks[3];
  static std::mutex other;
  std::lock_guard lock(fd >= 0 && fd < 3 ? locks[fd] : other);
  while (!text.empty()) {
    // Windows writes at most UINT_MAX bytes a call; the loop writes the rest.
    auto chunk = static_cast<unsigned>(std::min<std::size_t>(text.size(), std::numeric_limits<unsigned>::max()));
    ssize_t n = ::write(fd, text.data(), chunk);
    if (n < 0) {
      // An interrupted write is retried, while any other error silently drops the rest of the
      // text.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_stderr(std::string_view line) { write_all(2, line); }

void install(Settings settings, Sink sink) {
  std::lock_guard lock(g_install_mutex);
  auto state = std::make_unique<State>(State{std::move(settings), std::move(sink)});
  // The release store pairs with the acquire loads in `enabled` and `emit`, so readers see a fully
  // built State; the previous state stays in the list.
  g_state.store(state.get(), std::memory_order_release);
  installed_states().push_back(std::move(state));
}

void install(const char* filter_variable) { install(settings_from_env(filter_variable), write_stderr); }

bool enabled(Level level, std::string_view target) {
  const State* s = g_state.load(std::memory_order_acquire);
  return s != nullptr && s->settings.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  dispatch(*s, Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

void emit_in(std::span<const Span> spans, Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) {
  const State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  dispatch(*s, Event{level, target, message, std::span<const Field>(fields.begin(), fields.size()), spans});
}

std::string format_line(const Event& event, bool colour, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  std::string out;
  out.reserve(96 + event.message.size());

  const auto micros = floor<microseconds>(at);
  // Splitting at the day boundary gives the calendar date and the time of day of the UTC instant,
  // printed with microseconds and a Z suffix.
  const auto day = floor<days>(micros);
  const year_month_day date(day);
  const hh_mm_ss time(micros - day);
  styled(out, colour, "2",
         fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count()));
  out += ' ';

  // Indexed by the Level value 0–4; the shorter names are left-padded to five columns so messages
  // line up.
  static constexpr std::string_view level_text[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  static constexpr std::string_view level_sgr[] = {"35", "34", "32", "33", "31"};
  const int lv = static_cast<int>(event.level);
  styled(out, colour, level_sgr[lv], level_text[lv]);
  out += ' ';

  // Each span prints as name{fields}: outermost first, and one blank follows the last span.
  if (!event.spans.empty()) {
    for (const Span& span : event.spans) {
      styled(out, colour, "1", span.name);
      if (!span.fields.empty()) {
        styled(out, colour, "1", "{");
        append_fields(out, span.fields, colour, true);
        styled(out, colour, "1", "}");
      }
      styled(out, colour, "2", ":");
    }
    out += ' ';
  }

  std::string target(event.target);
  target += ':';
  styled(out, colour, "2", target);
  out += ' ';

  append_message(out, event.message);
  // With an empty message, the first field gets no leading blank.
  append_fields(out, event.fields, colour, event.message.empty());
  out += '\n';
  return out;
}

}  // namespace qm::log
