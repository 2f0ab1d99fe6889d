// What must hold for any input of the URL parser, checked by the fuzz target
// and its replayed corpus: a refused text gets a message; an accepted one
// serializes to ASCII text whose component positions are in order and which
// parses again to the same text, alone and against a base URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/url/url.hpp"

namespace qm::url::testing {

// Empty when the parsed URL is sound, else what is wrong.
inline std::string broken_url_shape(const Url& url) {
  const std::string& href = url.href();
  for (char c : href) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < 0x20 || byte == 0x7f)
      return "serialization holds a byte outside printable ASCII: " + href;
  }
  if (url.scheme_end() == 0 || url.scheme_end() >= href.size() || href[url.scheme_end()] != ':')
    return "no scheme before a colon: " + href;
  if (!(url.scheme_end() <= url.host_start() && url.host_start() <= url.host_end() &&
        url.host_end() <= url.path_start() && url.path_start() <= href.size()))
    return "component positions out of order: " + href;
  if (auto host = url.host_str();
      host && *host != std::string_view(href).substr(url.host_start(), url.host_end() - url.host_start()))
    return "host text is not at the host position: " + href;
  // Every accessor is a view into the text.
  auto inside = [&](std::string_view part) {
    return part.data() >= href.data() && part.data() + part.size() <= href.data() + href.size();
  };
  for (auto part : {std::optional(url.username()), url.password(), std::optional(url.path()), url.query(),
                    url.fragment(), std::optional(url.text_from_host_to_path_end())}) {
    if (part && !part->empty() && !inside(*part)) return "component outside the text: " + href;
  }
  auto again = parse(href);
  if (!again) return "serialization does not parse: " + href + ": " + std::string(again.error().message());
  if (again->href() != href) return "serialization parses to another text: " + href + " -> " + again->href();
  return {};
}

// Empty when all holds, else what failed.
inline std::string broken_url_invariant(std::string_view text) {
  static const Url base = *parse("https://user:pw@forge.example:8443/a/b/c?q=1#f");
  for (bool relative : {false, true}) {
    auto parsed = relative ? parse(text, base) : parse(text);
    if (!parsed) {
      if (parsed.error().message().empty()) return "failure without a message";
      continue;
    }
    if (std::string broken = broken_url_shape(*parsed); !broken.empty()) return broken;
  }
  return {};
}

}  // namespace qm::url::testing
