// Decoding a parsed forge answer into the model and writing it back pretty:
// the part of a tool call that the models own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "lib/forgejo/models.hpp"
#include "lib/json/parse.hpp"

namespace {

namespace fj = qm::forgejo;

qm::json::Value fixture(const char* name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/forgejo_models/fixtures/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto v = qm::json::parse(text.str());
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

}  // namespace

BENCHMARK_MAIN();
