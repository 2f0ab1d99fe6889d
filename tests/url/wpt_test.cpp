// The web-platform-tests URL data: every parsing case, the host and
// hostname setter cases and the domain-to-ASCII cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/json/parse.hpp"
#include "lib/url/url.hpp"

namespace qm::url {
namespace {

// The IDNA cases hold lone surrogate escapes, which are not Unicode text.
// A browser turns them into U+FFFD before parsing the URL; so does this.
std::string replace_lone_surrogates(const std::string& text) {
  auto unit_at = [&](std::size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stol(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    long unit = unit_at(i);
    if (unit >= 0xd800 && unit < 0xdc00) {
      long low = unit_at(i + 6);
      if (low >= 0xdc00 && low < 0xe000) {
        out.append(text, i, 12);
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
    } else if (unit >= 0xdc00 && unit < 0xe000) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text, i, 2);  // any other escape, kept whole
      ++i;
    }
  }
  return out;
}

json::Value read_test_data(const std::string& name) {
  std::ifstream in(std::string(QM_TESTDATA_DIR) + "/wpt/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::parse(replace_lone_surrogates(text.str()));
  if (!value) ADD_FAILURE() << name << ": " << value.error().message();
  return value ? std::move(*value) : json::Value(json::Array{});
}

std::string str(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }

// The component getters of the URL Standard's API, from ours.
std::string component(const Url& u, std::string_view name) {
  auto prefixed = [](char mark, std::optional<std::string_view> v) {
    return v && !v->empty() ? std::string(1, mark) + std::string(*v) : std::string();
  };
  if (name == "href") return u.href();
  if (name == "protocol") return std::string(u.scheme()) + ":";
  if (name == "username") return std::string(u.username());
  if (name == "password") return std::string(u.password().value_or(""));
  if (name == "hostname") return std::string(u.host_str().value_or(""));
  if (name == "port") return u.port() ? std::to_string(*u.port()) : "";
  if (name == "host") {
    std::string h(u.host_str().value_or(""));
    if (u.port()) h += ":" + std::to_string(*u.port());
    return h;
  }
  if (name == "pathname") return std::string(u.path());
  if (name == "search") return prefixed('?', u.query());
  if (name == "hash") return prefixed('#', u.fragment());
  ADD_FAILURE() << "unknown component " << name;
  return {};
}

constexpr std::string_view components[] = {"href",     "protocol", "username", "password", "host",
                                           "hostname", "port",     "pathname", "search",   "hash"};

void report_rate(const char* file, std::size_t passed, std::size_t total) {
  std::printf("%s: %zu of %zu cases pass\n", file, passed, total);
}

TEST(WptUrlTestData, EveryCaseParsesAsExpected) {
  json::Value data = read_test_data("urltestdata.json");
  std::size_t total = 0, passed = 0;
  std::vector<std::string> failures;
  for (const json::Value& c : data.as_array()) {
    if (!c.is_object()) continue;  // a comment
    ++total;
    const std::string input = str(c.find("input"));
    const json::Value* base_text = c.find("base");
    std::string where = "input <" + input + "> base <" + str(base_text) + ">";

    std::expected<Url, ParseError> url = std::unexpected(ParseError::relative_url_without_base);
    if (base_text && base_text->is_string()) {
      auto base = parse(base_text->as_string());
      if (base) url = parse(input, *base);
      else url = std::unexpected(base.error());
    } else {
      url = parse(input);
    }

    const json::Value* failure = c.find("failure");
    if (failure && failure->is_bool() && failure->as_bool()) {
      if (url) failures.push_back(where + ": parsed as " + url->href() + ", expected failure");
      else ++passed;
      continue;
    }
    if (!url) {
      failures.push_back(where + ": failed with \"" + std::string(url.error().message()) + "\"");
      continue;
    }
    std::string mismatch;
    for (std::string_view name : components) {
      const json::Value* want = c.find(name);
      if (!want) continue;
      std::string got = component(*url, name);
      if (got != want->as_string())
        mismatch += " " + std::string(name) + "=<" + got + "> want <" + want->as_string() + ">";
    }
    if (mismatch.empty()) ++passed;
    else failures.push_back(where + ":" + mismatch);
  }
  report_rate("urltestdata.json", passed, total);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

TEST(WptSettersTests, HostAndHostnameSetters) {
  json::Value data = read_test_data("setters_tests.json");
  std::size_t total = 0, passed = 0;
  std::vector<std::string> failures;
  for (std::string_view setter : {"host", "hostname"}) {
    for (const json::Value& c : data.find(setter)->as_array()) {
      ++total;
      auto url = parse(str(c.find("href")));
      if (!url) {
        failures.push_back(std::string(setter) + ": start URL " + str(c.find("href")) + " fails");
        continue;
      }
      const std::string value = str(c.find("new_value"));
      (void)(setter == "host" ? url->set_host(value) : url->set_hostname(value));
      std::string mismatch;
      for (const auto& [name, want] : c.find("expected")->as_object()) {
        std::string got = component(*url, name);
        if (got != want.as_string()) mismatch += " " + name + "=<" + got + "> want <" + want.as_string() + ">";
      }
      if (mismatch.empty()) ++passed;
      else
        failures.push_back(std::string(setter) + " <" + str(c.find("href")) + "> set to <" + value + ">:" + mismatch);
    }
  }
  report_rate("setters_tests.json (host, hostname)", passed, total);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// Each domain goes through the host parser of a special URL, so the URL
// Standard's forbidden code points count as well. With `refusals_allowed`,
// a case the parser refuses although UTS #46 accepts it (code points newer
// than the system's Unicode tables, right-to-left labels libidn2 refuses)
// is counted as not passing but is no failure; accepting what UTS #46
// refuses, or a different ASCII form, always is.
void to_ascii_cases(const char* file, bool refusals_allowed) {
  json::Value data = read_test_data(file);
  std::size_t total = 0, passed = 0;
  std::vector<std::string> failures;
  for (const json::Value& c : data.as_array()) {
    if (!c.is_object()) continue;
    const std::string input = str(c.find("input"));
    if (input.empty()) continue;  // "https:///x" has the host "x"
    ++total;
    const json::Value* output = c.find("output");
    auto url = parse("https://" + input + "/x");
    std::string got = url ? std::string(url->host_str().value_or("")) : "(failure)";
    std::string want = output->is_string() ? output->as_string() : "(failure)";
    if (got == want) ++passed;
    else if (!(refusals_allowed && !url)) failures.push_back("<" + input + ">: got " + got + ", want " + want);
  }
  report_rate(file, passed, total);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

TEST(WptToAscii, DomainToAscii) { to_ascii_cases("toascii.json", false); }
TEST(WptToAscii, IdnaConformanceNeverAcceptsWhatUts46Refuses) { to_ascii_cases("IdnaTestV2.json", true); }

}  // namespace
}  // namespace qm::url
