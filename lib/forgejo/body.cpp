/*
 * Forwards the body unchanged to json::parse, so failures are the parser's.
 */
#include "lib/forgejo/body.hpp"

#include "lib/json/parse.hpp"

namespace qm::forgejo {

Result<json::Value> parse_body(std::string_view body) { return json::parse(body); }

}  // namespace qm::forgejo
