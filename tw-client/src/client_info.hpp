// OAuth client ids: the tw client's `client_ids` file and the built-in table.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/report/report.hpp"
#include "lib/url/url.hpp"

namespace qm::tw {

// Client-id key (see client_id_key) to client id, held as written.
using ClientInfoMap = std::map<std::string, std::string, std::less<>>;

// One "host-key client-id" pair a line; "#" starts a comment; words are
// separated by Unicode white space; further words are ignored. A line with a
// host key alone fails the whole parse with "missing client id on line {}".
Result<ClientInfoMap> parse_client_info_file(std::string_view text);

struct BuiltinClientId {
  std::string_view host;
  std::string_view client_id;
};

// Public Forgejo instances and the client id presented to each; the entries
// come from tw-client/data/builtin_client_ids.
extern const std::span<const BuiltinClientId> BUILTIN_CLIENT_IDS;

// The built-in client id filed under exactly `key`.
std::optional<std::string> builtin_client_id(std::string_view key);

// The most `client_ids` may hold; a larger file counts as unreadable.
inline constexpr std::size_t MAX_CLIENT_INFO_BYTES = std::size_t{4} << 20;

// The client id for `key`: from `client_ids` in `config_dir` when that file
// is readable UTF-8 and names the key, else from the built-in table. An
// unreadable file is passed over silently; one that does not parse fails.
Result<std::optional<std::string>> find_client_id(const std::optional<std::filesystem::path>& config_dir,
                                                  std::string_view key);

// find_client_id for the forge base URL in this user's config folder, the
// file read on the blocking pool.
boost::asio::awaitable<Result<std::optional<std::string>>> get_client_info_for(const url::Url& base);

}  // namespace qm::tw
