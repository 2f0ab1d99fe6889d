#include "lib/sshconfig/config.hpp"

#include <charconv>

#include <fmt/format.h>

#include "lib/dirs/dirs.hpp"
#include "lib/dirs/files.hpp"
#include "lib/text/ascii.hpp"

namespace qm::sshconfig {

namespace {

// "*" any run, "?" one byte; iterative, with one back-track point, so a
// pattern full of stars stays linear per star.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || text::ascii_lower(pattern[p]) == text::ascii_lower(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits a line into words: blanks separate them, double or single quotes
// group them, a backslash escapes the next byte, and a "#" that starts a
// word ends the line. The keyword may end with "=" instead of a blank.
std::expected<std::vector<std::string>, std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (words.size() == 1 && i < line.size() && line[i] == '=') {
      ++i;
      while (i < line.size() && is_blank(line[i])) ++i;
    }
    if (i == line.size() || line[i] == '#') return words;
    std::string word;
    char quote = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote) {
        if (c == quote) quote = 0;
        else word += c;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (is_blank(c) || (words.empty() && c == '=')) {
        break;
      } else {
        word += c;
      }
    }
    if (quote) return std::unexpected(std::string("unterminated quote"));
    words.push_back(std::move(word));
  }
}

}  // namespace

std::expected<Config, std::string> Config::parse(std::string_view text) {
  Config config;
  config.blocks_.emplace_back();  // the lines before any Host or Match
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    auto refuse = [&](std::string_view why) { return std::unexpected(fmt::format("line {}: {}", number, why)); };
    auto words = split_words(line);
    if (!words) return refuse(words.error());
    if (words->empty()) continue;
    const std::string& keyword = words->front();
    const std::size_t args = words->size() - 1;
    // A keyword that takes exactly one value.
    auto single_value = [&]() -> std::expected<std::string, std::string> {
      if (args == 0) return refuse(fmt::format("{} needs a value", keyword));
      if (args > 1) return refuse(fmt::format("garbage at end of line after {}", keyword));
      return (*words)[1];
    };
    auto to_pattern = [](std::string_view item) {
      Pattern p;
      p.negated = item.starts_with('!');
      if (p.negated) item.remove_prefix(1);
      p.text = item;
      return p;
    };

    HostParams& params = config.blocks_.back().params;
    if (text::ascii_iequals(keyword, "Host")) {
      if (args == 0) return refuse("Host needs at least one pattern");
      Block block;
      Criterion& c = block.all_of.emplace_back();
      // Each word is one pattern; commas only separate Match lists.
      for (std::size_t i = 1; i < words->size(); ++i) c.patterns.push_back(to_pattern((*words)[i]));
      config.blocks_.push_back(std::move(block));
    } else if (text::ascii_iequals(keyword, "Match")) {
      if (args == 0) return refuse("Match needs criteria");
      Block block;
      for (std::size_t i = 1; i < words->size(); ++i) {
        std::string_view criterion = (*words)[i];
        const bool negated = criterion.starts_with('!');
        if (negated) criterion.remove_prefix(1);
        if (text::ascii_iequals(criterion, "all")) {
          if (negated) block.never = true;
          continue;
        }
        if (text::ascii_iequals(criterion, "canonical") || text::ascii_iequals(criterion, "final")) {
          block.never = true;
          continue;
        }
        const bool host = text::ascii_iequals(criterion, "host") || text::ascii_iequals(criterion, "originalhost");
        const bool other = text::ascii_iequals(criterion, "exec") || text::ascii_iequals(criterion, "user") ||
                           text::ascii_iequals(criterion, "localuser") ||
                           text::ascii_iequals(criterion, "localnetwork") || text::ascii_iequals(criterion, "tagged") ||
                           text::ascii_iequals(criterion, "version") || text::ascii_iequals(criterion, "sessiontype") ||
                           text::ascii_iequals(criterion, "command");
        if (!host && !other) return refuse(fmt::format("unsupported Match attribute {}", criterion));
        if (i + 1 == words->size()) return refuse(fmt::format("Match {} needs an argument", criterion));
        const std::string& argument = (*words)[++i];
        if (other) {
          block.never = true;
          continue;
        }
        Criterion& c = block.all_of.emplace_back();
        c.negated = negated;
        for (std::string_view list = argument;;) {
          const auto comma = list.find(',');
          c.patterns.push_back(to_pattern(list.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
      }
      config.blocks_.push_back(std::move(block));
    } else if (text::ascii_iequals(keyword, "HostName")) {
      auto value = single_value();
      if (!value) return std::unexpected(value.error());
      if (!params.host_name) params.host_name = std::move(*value);
    } else if (text::ascii_iequals(keyword, "User")) {
      auto value = single_value();
      if (!value) return std::unexpected(value.error());
      if (!params.user) params.user = std::move(*value);
    } else if (text::ascii_iequals(keyword, "Port")) {
      auto value = single_value();
      if (!value) return std::unexpected(value.error());
      std::uint16_t port = 0;
      const char* first = value->data();
      const char* last = first + value->size();
      auto [ptr, ec] = std::from_chars(first, last, port);
      if (ec != std::errc() || ptr != last || port == 0) return refuse(fmt::format("bad port number {}", *value));
      if (!params.port) params.port = port;
    }
    // Any other keyword is not this reader's business.
  }
  return config;
}

bool Config::matches(const std::vector<Pattern>& patterns, std::string_view host) {
  bool matched = false;
  for (const auto& p : patterns) {
    if (!glob_matches(p.text, host)) continue;
    if (p.negated) return false;
    matched = true;
  }
  return matched;
}

HostParams Config::query(std::string_view host) const {
  HostParams out;
  for (const Block& block : blocks_) {
    if (block.never) continue;
    bool applies = true;
    for (const Criterion& c : block.all_of) {
      if (matches(c.patterns, host) == c.negated) {
        applies = false;
        break;
      }
    }
    if (!applies) continue;
    if (!out.host_name) out.host_name = block.params.host_name;
    if (!out.port) out.port = block.params.port;
    if (!out.user) out.user = block.params.user;
  }
  return out;
}

std::optional<Config> read_user_config() {
  const auto home = dirs::home_dir();
  if (!home) return std::nullopt;
  auto text = dirs::read_file(*home / ".ssh" / "config");
  if (!text || !*text) return std::nullopt;
  auto config = Config::parse(**text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace qm::sshconfig
