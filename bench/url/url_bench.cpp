// Parsing the URLs the server meets: the forge base URL, a REST request
// resolved against it, the host key, and an internationalised host.
#include <benchmark/benchmark.h>

#include "lib/url/url.hpp"

namespace {

// The plain base URL: scheme, host and root path, with no port, query or other parts.
void BM_ParseForgeUrl(benchmark::State& state) {
  for (auto _ : state) {
    auto u = qm::url::parse("https://codeberg.org/");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_ParseForgeUrl);

void BM_ParseWithPortPathQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto u = qm::url::parse("https://forge.example.org:8443/api/v1/repos/owner/repo/issues?state=open&page=1");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_ParseWithPortPathQuery);

void BM_JoinRestPath(benchmark::State& state) {
  // Parsed once outside the loop, so only the join is timed.
  auto base = *qm::url::parse("https://codeberg.org/forge/");
  for (auto _ : state) {
    auto u = base.join("/api/v1/repos/owner/repo/issues/42");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_JoinRestPath);

void BM_HostKey(benchmark::State& state) {
  // A non-default port and a path, so the key has more than the host to cut out; only building the
  // key is timed.
  auto u = *qm::url::parse("https://codeberg.org:8443/forge/");
  for (auto _ : state) benchmark::DoNotOptimize(u.text_from_host_to_path_end());
}
BENCHMARK(BM_HostKey);

void BM_ParseInternationalHost(benchmark::State& state) {
  for (auto _ : state) {
    auto u = qm::url::parse(
        "https://b\xC3\xBC"
        "cher.example/");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_ParseInternationalHost);

}  // namespace
