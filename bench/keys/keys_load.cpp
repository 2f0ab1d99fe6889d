// Loading a keys.json of 100 logins and finding one login: what every tool
// call does before its forge request.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/keys/store_of_100.hpp"
#include "lib/json/reader.hpp"
#include "lib/url/url.hpp"
#include "tw-client/src/keys.hpp"

namespace {

using namespace qm;
using bench::store_of_100;

// A temporary directory holding a keys.json written from the 100-login store; the destructor
// removes the whole directory, so one instance serves the whole benchmark loop.
class KeysFile {
 public:
  KeysFile() {
    // `mkdtemp` replaces the trailing XXXXXX in place, so the array must be writable and the made
    // name is read back from it.
    char pattern[] = "/tmp/qm-bench-keys-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    dir_ = pattern;
    // Written once; every iteration below reads it back from disk.
    std::ofstream(path(), std::ios::binary) << tw::write_store(store_of_100());
  }
  ~KeysFile() { std::filesystem::remove_all(dir_); }
  std::filesystem::path path() const { return dir_ / "keys.json"; }

 private:
  std::filesystem::path dir_;
};

void BM_LoadAndFindLogin(benchmark::State& state) {
  KeysFile file;
  // This host is in the store, so a miss means the lookup broke, and the loop aborts rather than
  // time it.
  auto base = url::parse("https://forge-77.example/").value();
  for (auto _ : state) {
    // Each iteration opens, reads and decodes the file, so file reading is in the time, unlike the
    // in-memory benchmark below.
    auto store = tw::KeyInfo::load_from(file.path());
    if (!store) std::abort();
    const tw::LoginInfo* login = store->get_login(base);
    if (!login) std::abort();
    // Using the token keeps the lookup from being optimised away.
    benchmark::DoNotOptimize(login->token().data());
  }
}
BENCHMARK(BM_LoadAndFindLogin)->Unit(benchmark::kMicrosecond);

void BM_ReadStoreFromMemory(benchmark::State& state) {
  std::string bytes = tw::write_store(store_of_100());
  for (auto _ : state) {
    auto store = tw::read_store(bytes);
    benchmark::DoNotOptimize(store);
  }
  // Reported as bytes per second of the written store's size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadStoreFromMemory)->Unit(benchmark::kMicrosecond);

void BM_WriteStore(benchmark::State& state) {
  auto store = store_of_100();
  for (auto _ : state) benchmark::DoNotOptimize(tw::write_store(store));
}
BENCHMARK(BM_WriteStore)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
// The pull reader skipping the same bytes without building a store: the floor under read_store.
void BM_SkipDocument(benchmark::State& state) {
  std::string bytes = qm::tw::write_store(store_of_100());
  for (auto _ : state) {
    qm::json::Reader r(bytes);
    auto ok = r.skip_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SkipDocument)->Unit(benchmark::kMicrosecond);
}  // namespace
