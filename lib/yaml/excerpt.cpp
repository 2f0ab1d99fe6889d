/*
 * Builds the report for a position in YAML text: the message with 1-based line and column, then
 * that source line cropped around the column with a caret beneath. The line is found by splitting
 * on '\n' and dropping a trailing '\r'. Columns count characters, skipping UTF-8 continuation
 * bytes, so the crop never splits a multi-byte character.
 */
#include <fmt/format.h>

#include "lib/yaml/document.hpp"

namespace qm::yaml {

namespace {

constexpr std::size_t RADIUS = 64;

// UTF-8 continuation bytes have the form 10xxxxxx and belong to the character before them.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The byte offset of the character `chars` characters into `line`.
std::size_t char_offset(std::string_view line, std::size_t chars) {
  std::size_t i = 0;
  while (i < line.size() && chars > 0) {
    // Steps past one lead byte and then its continuation bytes; a count past the end stops at
    // line.size(), so the result never exceeds the line.
    ++i;
    while (i < line.size() && is_continuation(static_cast<unsigned char>(line[i]))) ++i;
    --chars;
  }
  return i;
}

// The line `index` (from 0), without its line break; nothing past the end.
std::optional<std::string_view> nth_line(std::string_view text, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Report error_at(std::string_view text, Mark mark, std::string_view message) {
  std::string out = fmt::format("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
  if (const auto line = nth_line(text, mark.line)) {
    // Column 100 shows characters from 36 on, with "..." in front; column 10 shows the line from
    // its start.
    const std::size_t first = mark.column > RADIUS ? mark.column - RADIUS : 0;
    const std::size_t from = char_offset(*line, first);
    const std::size_t to = char_offset(*line, mark.column + RADIUS);
    const std::string gutter = fmt::format("{}", mark.line + 1);
    // The caret's padding adds 3 for a leading "...": column 100 gives 3 + 100 - 36 = 67 spaces
    // after the blank gutter.
    fmt::format_to(std::back_inserter(out), "\n{} | {}{}{}\n{:{}} | {:{}}^", gutter, first > 0 ? "..." : "",
                   line->substr(from, to - from), to < line->size() ? "..." : "", "", gutter.size(), "",
                   (first > 0 ? 3 : 0) + mark.column - first);
  }
  return Report(std::move(out));
}

}  // namespace qm::yaml
