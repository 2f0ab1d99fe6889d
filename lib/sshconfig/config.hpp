// A small reader of the OpenSSH client configuration (ssh_config(5)): the
// Host and Match blocks and the few keywords this program asks about.
// Unknown keywords are ignored (Include among them: only the one file is
// read); a malformed line rejects the whole file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sshconfig {

// The settings for one host; each holds the first value the file gives.
struct HostParams {
  std::optional<std::string> host_name;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;

  friend bool operator==(const HostParams&, const HostParams&) = default;
};

class Config {
 public:
  // Fails with "line N: ..." for a line ssh would refuse: an unterminated
  // quote, a known keyword without its value or with a value too many, a bad
  // port, an unknown Match criterion.
  static std::expected<Config, std::string> parse(std::string_view text);

  // Walks the blocks in file order; lines before the first Host or Match
  // apply to every host. Host patterns use "*" and "?", "!" negates, and
  // names compare without regard to ASCII case. Match blocks apply with
  // "all", "host" and "originalhost"; other criteria never match here.
  HostParams query(std::string_view host) const;

 private:
  struct Pattern {
    std::string text;
    bool negated = false;
  };
  // One pattern list, or a Match criterion over one.
  struct Criterion {
    std::vector<Pattern> patterns;
    bool negated = false;
  };
  // A Host line is one criterion; a Match line requires all of its own.
  struct Block {
    std::vector<Criterion> all_of;
    bool never = false;  // a Match criterion this reader cannot evaluate
    HostParams params;
  };

  static bool matches(const std::vector<Pattern>& patterns, std::string_view host);
  // "!pattern" or "pattern".
  static Pattern pattern_of(std::string_view item);
  // The block a Host or Match line opens, from the words after the keyword;
  // the failure is the line's refusal without its number.
  static std::expected<Block, std::string> host_block(std::span<const std::string> patterns);
  static std::expected<Block, std::string> match_block(std::span<const std::string> criteria);

  // Reads one line into the blocks; the failure is its refusal without the
  // line number.
  std::expected<void, std::string> add_line(std::string_view line);

  std::vector<Block> blocks_;
};

// The user's own file, ~/.ssh/config, parsed; nothing when there is no home
// folder, the file cannot be read or it does not parse.
std::optional<Config> read_user_config();

}  // namespace qm::sshconfig
