// Reading and writing a credential store of 100 logins, the largest
// document the program reads on every tool call, and parsing a forge answer.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/json/parse.hpp"
#include "lib/json/reader.hpp"
#include "lib/json/writer.hpp"

namespace {

std::string store_of_100() {
  std::string doc = "{\n  \"hosts\": {\n";
  for (int i = 0; i < 100; ++i) {
    doc += fmt::format(
        "    \"forge{0}.example.org\": {{\n      \"type\": \"OAuth\",\n      \"name\": \"user{0}\",\n"
        "      \"token\": \"gto_{0:040}\",\n      \"refresh_token\": \"gtr_{0:040}\",\n"
        "      \"expires_at\": [\n        2025,\n        {1},\n        12,\n        30,\n        0,\n"
        "        123456789,\n        0,\n        0,\n        0\n      ]\n    }}{2}\n",
        i, 1 + i, i == 99 ? "" : ",");
  }
  doc += "  },\n  \"aliases\": {},\n  \"default_ssh\": []\n}";
  return doc;
}

const std::string STORE = store_of_100();

void BM_ParseStore(benchmark::State& state) {
  for (auto _ : state) {
    auto v = qm::json::parse(STORE);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * STORE.size()));
}
BENCHMARK(BM_ParseStore);

// The pull reader walking the store without building values: the floor a
// typed store reader stands on.
void BM_SkipStore(benchmark::State& state) {
  for (auto _ : state) {
    qm::json::Reader r(STORE);
    auto ok = r.skip_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * STORE.size()));
}
BENCHMARK(BM_SkipStore);

// A forge's repository answer (6.6 KB, keys in the forge's order, not
// sorted): every tool call on a repository parses one.
void BM_ParseRepository(benchmark::State& state) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/forgejo_models/fixtures/repository.json");
  std::stringstream text;
  text << in.rdbuf();
  const std::string answer = text.str();
  if (!qm::json::parse(answer)) std::abort();
  for (auto _ : state) {
    auto v = qm::json::parse(answer);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ParseRepository);

void BM_WritePrettyStore(benchmark::State& state) {
  auto v = *qm::json::parse(STORE);
  for (auto _ : state) {
    auto text = qm::json::write_pretty(v);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WritePrettyStore);

void BM_WriteDoubles(benchmark::State& state) {
  const double values[] = {0.1, 2.5, 1e21, 1.5e-7, 123456.789, 5e-324};
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double d : values) qm::json::write_double(out, d);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteDoubles);

}  // namespace
