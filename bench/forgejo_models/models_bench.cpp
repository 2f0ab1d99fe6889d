// Decoding a forge answer into the model and writing it back pretty: the
// part of a tool call that the models own. The text-to-literal pairs run
// the road a tool call takes from the forge's text to the result's string
// literal (read straight from the pull reader, the pretty text escaped as it
// is written) beside the road it replaced (parse, decode the tree, write
// pretty, escape).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bench/forgejo_models/fixture_text.hpp"
#include "lib/forgejo/models.hpp"
#include "lib/json/parse.hpp"
#include "lib/json/writer.hpp"

namespace {

namespace fj = qm::forgejo;

using qm::bench::fixture_text;
using qm::bench::issue_page_text;

qm::json::Value fixture(const char* name) {
  auto v = qm::json::parse(fixture_text(name));
  if (!v) {
    std::cerr << name << ": " << v.error().message() << "\n";
    std::exit(1);
  }
  return std::move(*v);
}

// A first page of the forge's issue list: 30 issues.
qm::json::Value issue_page() {
  qm::json::Value one = fixture("issue.json");
  return qm::json::Value(qm::json::Array(30, one));
}

void BM_DecodeRepository(benchmark::State& state) {
  auto answer = fixture("repository.json");
  for (auto _ : state) benchmark::DoNotOptimize(fj::decode_repository(answer));
}
BENCHMARK(BM_DecodeRepository);

void BM_WriteRepository(benchmark::State& state) {
  auto repo = fj::decode_repository(fixture("repository.json")).value();
  for (auto _ : state) benchmark::DoNotOptimize(fj::to_pretty_json(repo));
}
BENCHMARK(BM_WriteRepository);

void BM_DecodeAndWriteIssuePage(benchmark::State& state) {
  auto answer = issue_page();
  for (auto _ : state) benchmark::DoNotOptimize(fj::to_pretty_json(fj::decode_issue_list(answer).value()));
}
BENCHMARK(BM_DecodeAndWriteIssuePage);

template <class T>
std::string through_tree(const std::string& text, qm::Result<T> (*decode)(const qm::json::Value&)) {
  std::string literal;
  qm::json::write_string(literal, fj::to_pretty_json(decode(qm::json::parse(text).value()).value()));
  return literal;
}

void BM_RepositoryTextThroughTree(benchmark::State& state) {
  const std::string text = fixture_text("repository.json");
  for (auto _ : state) benchmark::DoNotOptimize(through_tree(text, fj::decode_repository));
}
BENCHMARK(BM_RepositoryTextThroughTree);

void BM_RepositoryTextDirect(benchmark::State& state) {
  const std::string text = fixture_text("repository.json");
  for (auto _ : state) benchmark::DoNotOptimize(fj::to_pretty_json_string(fj::read_repository(text).value()));
}
BENCHMARK(BM_RepositoryTextDirect);

void BM_IssuePageTextThroughTree(benchmark::State& state) {
  const std::string text = issue_page_text();
  for (auto _ : state) benchmark::DoNotOptimize(through_tree(text, fj::decode_issue_list));
}
BENCHMARK(BM_IssuePageTextThroughTree);

void BM_IssuePageTextDirect(benchmark::State& state) {
  const std::string text = issue_page_text();
  for (auto _ : state) benchmark::DoNotOptimize(fj::to_pretty_json_string(fj::read_issue_list(text).value()));
}
BENCHMARK(BM_IssuePageTextDirect);

}  // namespace

BENCHMARK_MAIN();
