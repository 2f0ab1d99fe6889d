// Runs one reading operation a given number of times, for instruction counts
// under callgrind (repeatable where timings on a busy machine are not):
//   count_ops read-store|read-fresh-store|skip-store|parse-store|parse-repository N
// (read-fresh-store copies the bytes into a new string first, as a load does)
// count_ops.sh runs it twice and prints the instructions of one operation.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "bench/keys/store_of_100.hpp"
#include "lib/json/parse.hpp"
#include "lib/json/reader.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(
        "usage: count_ops read-store|read-fresh-store|skip-store|parse-store|parse-repository N\n",
        stderr);
    return 2;
  }
  const std::string_view what = argv[1];
  const int times = std::atoi(argv[2]);
  std::string bytes;
  if (what == "parse-repository") {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/forgejo_models/fixtures/repository.json");
    std::stringstream text;
    text << in.rdbuf();
    bytes = text.str();
  } else {
    bytes = qm::tw::write_store(qm::bench::store_of_100());
  }
  std::size_t sink = 0;
  for (int i = 0; i < times; ++i) {
    if (what == "read-store" || what == "read-fresh-store") {
      std::string fresh;
      if (what == "read-fresh-store") fresh = bytes;
      auto store = qm::tw::read_store(what == "read-store" ? std::string_view(bytes) : fresh);
      if (!store) return 1;
      sink += store->hosts.size();
    } else if (what == "skip-store") {
      qm::json::Reader r(bytes);
      if (!r.skip_value()) return 1;
      sink += r.offset();
    } else if (what == "parse-store" || what == "parse-repository") {
      auto v = qm::json::parse(bytes);
      if (!v) return 1;
      sink += v->is_object();
    } else {
      return 2;
    }
  }
  return sink == 0 && times > 0;
}
