/*
 * Finds the OAuth client id for a forge. get_client_info_for derives the client-id key from the
 * base URL and finds the user's config folder, then runs find_client_id on the blocking pool.
 * find_client_id parses that folder's client_ids file with parse_client_info_file and falls back
 * to the built-in table included from builtin_client_ids.inc.
 */
#include "tw-client/src/client_info.hpp"

#include <fmt/format.h>

#include "lib/dirs/files.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/text/utf8.hpp"
#include "lib/text/white_space.hpp"
#include "tw-client/src/folders.hpp"
#include "tw-client/src/url_resolve.hpp"

namespace qm::tw {

Result<ClientInfoMap> parse_client_info_file(std::string_view text) {
  ClientInfoMap map;
  std::size_t number = 0;
  // The `number == 0` test forces one pass even on empty text; that pass finds no words, so the
  // map stays empty.
  while (!text.empty() || number == 0) {
    ++number;
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final line feed leaves empty text and ends the loop, so no extra line is counted; a last
    // line without one still ends it through npos.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Everything after the first '#' is dropped, even mid-word.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto words = text::words(line);
    if (words.empty()) continue;
    if (words.size() < 2) return fail(fmt::format("missing client id on line {}", number));
    // A repeated key keeps the id from its later line.
    map.insert_or_assign(std::string(words[0]), std::string(words[1]));
  }
  return map;
}

namespace {
constexpr BuiltinClientId builtin_entries[] = {
#include "builtin_client_ids.inc"
};
}  // namespace

const std::span<const BuiltinClientId> BUILTIN_CLIENT_IDS = builtin_entries;

std::optional<std::string> builtin_client_id(std::string_view key) {
  for (const auto& entry : BUILTIN_CLIENT_IDS)
    if (entry.host == key) return std::string(entry.client_id);
  return std::nullopt;
}

Result<std::optional<std::string>> find_client_id(const std::optional<std::filesystem::path>& config_dir,
                                                  std::string_view key) {
  if (config_dir) {
    auto text = dirs::read_file(*config_dir / "client_ids", MAX_CLIENT_INFO_BYTES);
    // A missing, oversized or non-UTF-8 file falls through to the built-in table, but a file that
    // fails to parse returns its error.
    if (text && *text && text::valid_utf8(**text)) {
      QM_TRY(auto map, parse_client_info_file(**text));
      // A key named in the file overrides the built-in table.
      if (auto found = map.find(key); found != map.end()) return std::optional<std::string>(found->second);
    }
  }
  return builtin_client_id(key);
}

boost::asio::awaitable<Result<std::optional<std::string>>> get_client_info_for(const url::Url& base) {
  std::string key(client_id_key(base));
  std::optional<std::filesystem::path> config_dir;
  // Without a config folder, only the built-in table is consulted.
  if (auto dirs = project_dirs()) config_dir = dirs->config_dir;
  auto lookup = runtime::spawn_blocking(
      [config_dir = std::move(config_dir), key = std::move(key)] { return find_client_id(config_dir, key); });
  co_return co_await std::move(lookup);
}

}  // namespace qm::tw
