// Runs one model operation a given number of times, for instruction counts
// under callgrind (bench/keys/count_ops.sh runs it and prints one's count):
//   count_model_ops tree-repository|read-repository|tree-issue-page|read-issue-page N
// Each is the road from the forge's text to the tool result's string
// literal. tree-*: parse the text, decode the tree, write pretty, escape the
// text; read-*: read the text straight into the model, write the pretty text
// escaped as it goes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/forgejo_models/fixture_text.hpp"
#include "lib/forgejo/models.hpp"
#include "lib/json/parse.hpp"
#include "lib/json/writer.hpp"

namespace {

namespace fj = qm::forgejo;

template <class T>
std::size_t through_tree(const std::string& text, qm::Result<T> (*decode)(const qm::json::Value&)) {
  auto value = qm::json::parse(text);
  if (!value) return 0;
  auto model = decode(*value);
  if (!model) return 0;
  std::string literal;
  qm::json::write_string(literal, fj::to_pretty_json(*model));
  return literal.size();
}

template <class T>
std::size_t direct(const std::string& text, qm::Result<T> (*read)(std::string_view)) {
  auto model = read(text);
  return model ? fj::to_pretty_json_string(*model).size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: count_model_ops tree-repository|read-repository|tree-issue-page|read-issue-page N\n", stderr);
    return 2;
  }
  const std::string_view what = argv[1];
  const int times = std::atoi(argv[2]);
  const std::string text =
      what.ends_with("issue-page") ? qm::bench::issue_page_text() : qm::bench::fixture_text("repository.json");
  std::size_t sink = 0;
  for (int i = 0; i < times; ++i) {
    std::size_t n = 0;
    if (what == "tree-repository") n = through_tree(text, fj::decode_repository);
    else if (what == "read-repository") n = direct(text, fj::read_repository);
    else if (what == "tree-issue-page") n = through_tree(text, fj::decode_issue_list);
    else if (what == "read-issue-page") n = direct(text, fj::read_issue_list);
    else return 2;
    if (n == 0) return 1;
    sink += n;
  }
  return sink == 0 && times > 0;
}
