/*
 * Parses ssh client configuration text into an ordered list of blocks and answers per-host lookups
 * from it. parse cuts the text into lines, and add_line splits each line into words. A Host or
 * Match line opens a new block, and a HostName, User or Port line is recorded on the last block.
 * The first block exists before any line is read and holds the lines that precede every Host or
 * Match. query walks the blocks in order and keeps, for each setting, the first value from a block
 * whose criteria all accept the host.
 */
#include "lib/sshconfig/config.hpp"

#include <algorithm>
#include <charconv>
#include <span>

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
    // A star remembers its place and the text position where it first absorbs nothing; a later
    // mismatch returns here.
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
  // Stars left at the pattern's end match an empty tail, so "ab*" accepts "ab"; any other leftover
  // pattern means the text ran out first.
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
    // Only right after the keyword, an "=" with blanks around it separates keyword and value, so
    // "Port = 22" and "Port=22" both give the words Port and 22.
    if (words.size() == 1 && i < line.size() && line[i] == '=') {
      ++i;
      while (i < line.size() && is_blank(line[i])) ++i;
    }
    // A "#" comments out the rest only when it starts a word; inside a word or inside quotes it is
    // kept.
    if (i == line.size() || line[i] == '#') return words;
    std::string word;
    char quote = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote) {
        if (c == quote) quote = 0;
        else word += c;
      } else if (c == '"' || c == '\'') {
        // A quote may open mid-word and only groups: a"b c" is the one word "ab c", and "" yields
        // an empty word.
        quote = c;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (is_blank(c) || (words.empty() && c == '=')) {
        // A bare "=" ends only the keyword; any later "=" belongs to the value.
        break;
      } else {
        word += c;
      }
    }
    if (quote) return std::unexpected(std::string("unterminated quote"));
    words.push_back(std::move(word));
  }
}

// The one value of a keyword that takes exactly one.
std::expected<std::string, std::string> single_value(const std::vector<std::string>& words) {
  // words is never empty here, because add_line returns before calling with no words, so front()
  // is the keyword.
  if (words.size() < 2) return std::unexpected(fmt::format("{} needs a value", words.front()));
  if (words.size() > 2) return std::unexpected(fmt::format("garbage at end of line after {}", words.front()));
  return words[1];
}

// Sets what a HostName, User or Port line gives unless an earlier line
// did; any other keyword is not this reader's business.
std::expected<void, std::string> set_param(HostParams& params, const std::vector<std::string>& words) {
  const std::string& keyword = words.front();
  // Points at the field the keyword fills, so HostName and User share one path; Port takes the
  // numeric branch below.
  std::optional<std::string>* text_param = text::ascii_iequals(keyword, "HostName") ? &params.host_name
                                           : text::ascii_iequals(keyword, "User")   ? &params.user
                                                                                    : nullptr;
  // Unknown keywords pass without their values being checked.
  if (text_param == nullptr && !text::ascii_iequals(keyword, "Port")) return {};
  auto value = single_value(words);
  if (!value) return std::unexpected(std::move(value.error()));
  if (text_param != nullptr) {
    // The first value wins: a later line or block never overrides one already set.
    if (!*text_param) *text_param = std::move(*value);
    return {};
  }
  std::uint16_t port = 0;
  const char* first = value->data();
  const char* last = first + value->size();
  auto [ptr, ec] = std::from_chars(first, last, port);
  // The whole value must parse and fit in 16 bits: "22x", "70000" and "0" are all refused.
  if (ec != std::errc() || ptr != last || port == 0) return std::unexpected(fmt::format("bad port number {}", *value));
  if (!params.port) params.port = port;
  return {};
}

}  // namespace

Config::Pattern Config::pattern_of(std::string_view item) {
  Pattern p;
  p.negated = item.starts_with('!');
  if (p.negated) item.remove_prefix(1);
  p.text = item;
  return p;
}

std::expected<Config::Block, std::string> Config::host_block(std::span<const std::string> patterns) {
  if (patterns.empty()) return std::unexpected(std::string("Host needs at least one pattern"));
  Block block;
  Criterion& c = block.all_of.emplace_back();
  // Each word is one pattern; commas only separate Match lists.
  for (const std::string& word : patterns) c.patterns.push_back(pattern_of(word));
  return block;
}

std::expected<Config::Block, std::string> Config::match_block(std::span<const std::string> criteria) {
  if (criteria.empty()) return std::unexpected(std::string("Match needs criteria"));
  // Criteria this reader cannot evaluate; a block with one never applies.
  static constexpr std::string_view UNEVALUATED[] = {"exec",   "user",    "localuser",   "localnetwork",
                                                     "tagged", "version", "sessiontype", "command"};
  auto is_one_of = [](std::string_view word, std::span<const std::string_view> names) {
    return std::ranges::any_of(names, [&](std::string_view n) { return text::ascii_iequals(word, n); });
  };
  Block block;
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    std::string_view criterion = criteria[i];
    const bool negated = criterion.starts_with('!');
    if (negated) criterion.remove_prefix(1);
    if (text::ascii_iequals(criterion, "all")) {
      // A bare "all" adds no criterion, so the block's other criteria decide; "!all" can never
      // hold.
      if (negated) block.never = true;
      continue;
    }
    if (text::ascii_iequals(criterion, "canonical") || text::ascii_iequals(criterion, "final")) {
      block.never = true;
      continue;
    }
    const bool host = text::ascii_iequals(criterion, "host") || text::ascii_iequals(criterion, "originalhost");
    const bool other = is_one_of(criterion, UNEVALUATED);
    // An unknown name rejects the whole line, even in a block that is already skipped.
    if (!host && !other) return std::unexpected(fmt::format("unsupported Match attribute {}", criterion));
    // Every remaining criterion takes the next word as its argument, consumed even when the
    // criterion is not evaluated, so the loop stays aligned.
    if (i + 1 == criteria.size()) return std::unexpected(fmt::format("Match {} needs an argument", criterion));
    const std::string& argument = criteria[++i];
    if (other) {
      block.never = true;
      continue;
    }
    Criterion& c = block.all_of.emplace_back();
    c.negated = negated;
    // The argument is a comma list: "a,!b" gives the pattern a and the negated pattern b, and
    // "a,,b" keeps an empty pattern between them.
    for (std::string_view list = argument;;) {
      const auto comma = list.find(',');
      c.patterns.push_back(pattern_of(list.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return block;
}

std::expected<void, std::string> Config::add_line(std::string_view line) {
  auto words = split_words(line);
  if (!words) return std::unexpected(std::move(words.error()));
  if (words->empty()) return {};
  const std::string& keyword = words->front();
  const auto rest = std::span<const std::string>(*words).subspan(1);
  const bool host = text::ascii_iequals(keyword, "Host");
  // blocks_ always holds the initial block, so back() is valid before any Host or Match, and
  // settings go to the most recent block.
  if (!host && !text::ascii_iequals(keyword, "Match")) return set_param(blocks_.back().params, *words);
  auto block = host ? host_block(rest) : match_block(rest);
  if (!block) return std::unexpected(std::move(block.error()));
  blocks_.push_back(std::move(*block));
  return {};
}

std::expected<Config, std::string> Config::parse(std::string_view text) {
  Config config;
  config.blocks_.emplace_back();  // the lines before any Host or Match
  // Lines count from 1; a final newline ends the loop without an extra empty line.
  for (std::size_t number = 1; !text.empty(); ++number) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto added = config.add_line(line); !added)
      return std::unexpected(fmt::format("line {}: {}", number, added.error()));
  }
  return config;
}

// A matching negated pattern vetoes the whole list: "*.lan !x.lan" against x.lan matches "*.lan",
// then "!x.lan" returns false. A list of only negated patterns never matches.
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
      // A criterion holds when the list's result differs from its negation, so a negated criterion
      // needs the list not to match.
      if (matches(c.patterns, host) == c.negated) {
        applies = false;
        break;
      }
    }
    if (!applies) continue;
    // Fields are filled per field, so a later block can still supply a port that earlier blocks
    // left unset.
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
  // A failed read and an empty result both give nothing.
  if (!text || !*text) return std::nullopt;
  auto config = Config::parse(**text);
  // A file that does not parse is treated like no file, and the parse error is dropped.
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace qm::sshconfig
