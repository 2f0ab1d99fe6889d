#include "tw-client/src/client_info.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "lib/dirs/dirs.hpp"
#include "lib/dirs/files.hpp"
#include "lib/json/utf8.hpp"
#include "lib/runtime/runtime.hpp"
#include "tw-client/src/url_resolve.hpp"

namespace qm::tw {

namespace {

// Decodes one UTF-8 sequence at `pos`; none when the bytes are not UTF-8.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The words of one line, split at runs of white space. A byte that is not
// UTF-8 counts as part of a word.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < line.size()) {
    std::size_t at = pos;
    auto c = decode_utf8(line, pos);
    if (!c) ++pos;
    if (c && is_white_space(*c)) {
      if (in_word) words.push_back(line.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(line.substr(start));
  return words;
}

}  // namespace

Result<ClientInfoMap> parse_client_info_file(std::string_view text) {
  ClientInfoMap map;
  std::size_t number = 0;
  while (!text.empty() || number == 0) {
    ++number;
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto words = words_of(line);
    if (words.empty()) continue;
    if (words.size() < 2) return fail(fmt::format("missing client id on line {}", number));
    map.insert_or_assign(std::string(words[0]), std::string(words[1]));
  }
  return map;
}


const std::array<BuiltinClientId, 17> BUILTIN_CLIENT_IDS = {{
#include "builtin_client_ids.inc"
}};

std::optional<std::string> builtin_client_id(std::string_view key) {
  for (const auto& entry : BUILTIN_CLIENT_IDS)
    if (entry.host == key) return std::string(entry.client_id);
  return std::nullopt;
}

Result<std::optional<std::string>> find_client_id(
    const std::optional<std::filesystem::path>& config_dir, std::string_view key) {
  if (config_dir) {
    auto text = dirs::read_file(*config_dir / "client_ids");
    if (text && *text && json::is_valid_utf8(**text)) {
      QM_TRY(auto map, parse_client_info_file(**text));
      if (auto found = map.find(key); found != map.end())
        return std::optional<std::string>(found->second);
    }
  }
  return builtin_client_id(key);
}

boost::asio::awaitable<Result<std::optional<std::string>>> get_client_info_for(
    const url::Url& base) {
  std::string key(client_id_key(base));
  std::optional<std::filesystem::path> config_dir;
  if (auto dirs = dirs::project_dirs()) config_dir = dirs->config_dir;
  auto lookup = runtime::spawn_blocking(
      [config_dir = std::move(config_dir), key = std::move(key)] {
        return find_client_id(config_dir, key);
      });
  co_return co_await std::move(lookup);
}

}  // namespace qm::tw
