/*
 * Builds failure reports and lays them out as text. The constructors stamp the caller's source
 * location. context() wraps a report by moving its old message to the front of the causes, which
 * keeps them outermost first. caused_by() adds a cause at the innermost end. render() prints the
 * message, the numbered causes and the location.
 */
#include "lib/report/report.hpp"

#include <fmt/format.h>

namespace qm {

SourceLocation SourceLocation::from(const std::source_location& loc) {
  return SourceLocation{loc.file_name(), loc.line(), loc.column()};
}

Report::Report(std::string message, std::source_location loc)
    : message_(std::move(message)), location_(SourceLocation::from(loc)) {}

Report::Report(std::string message, std::vector<std::string> causes, std::source_location loc)
    : message_(std::move(message)), causes_(std::move(causes)), location_(SourceLocation::from(loc)) {}

Report Report::context(std::string message) && {
  // The old message goes in front of the existing causes, so after two wraps the first-given
  // message is the last cause; location_ is left as it was.
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

Report Report::context(std::string message) const& {
  // The caller's report keeps its own chain; only the copy is wrapped.
  Report copy = *this;
  return std::move(copy).context(std::move(message));
}

Report& Report::caused_by(std::string cause) & {
  causes_.push_back(std::move(cause));
  return *this;
}

Report&& Report::caused_by(std::string cause) && {
  causes_.push_back(std::move(cause));
  return std::move(*this);
}

namespace {

// Writes `text` line by line; non-empty lines get `first` (the first one)
// or `rest` in front, empty lines stay empty.
void append_indented(std::string& out, std::string_view text, std::string_view first, std::string_view rest) {
  bool seen_first = false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A newline goes between lines even when a line is empty, so "a\n\nb" keeps its blank line
    // unindented.
    if (start != 0) out += '\n';
    if (!line.empty()) {
      out += seen_first ? rest : first;
      seen_first = true;
      out += line;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::string Report::render() const {
  std::string out = "Error: ";
  out += message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    // One cause is indented four spaces with no number. With several, causes "a" and "b\nc" give "
    // 0: a", "   1: b", "      c": the six-column index prefix matches the continuation indent.
    const bool single = causes_.size() == 1;
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      out += '\n';
      if (single) {
        append_indented(out, causes_[i], "    ", "    ");
      } else {
        append_indented(out, causes_[i], fmt::format("{:>4}: ", i), "      ");
      }
    }
  }
  out += fmt::format("\n\nLocation:\n    {}:{}:{}\n", location_.file, location_.line, location_.column);
  return out;
}

}  // namespace qm
