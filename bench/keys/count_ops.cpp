// Runs one reading operation a given number of times, for instruction counts
// under callgrind (repeatable where timings on a busy machine are not):
//   count_ops read-store|read-fresh-store|skip-store|parse-store|parse-repository|
//             parse-numbers|skip-numbers N
// (read-fresh-store copies the bytes into a new string first, as a load does;
// the numbers are an array of the forms a number takes, see numbers())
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

namespace {

// 1,000 rounds of integers, negatives, fractions, exponents and an integer
// too long for 64 bits: the number scan with little else around it.
std::string numbers() {
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) text += "0,12345,-987654321,3.14159,-0.001,6.02e23,1E-7,18446744073709551616,";
  text += "1]";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(
        "usage: count_ops read-store|read-fresh-store|skip-store|parse-store|parse-repository|"
        "parse-numbers|skip-numbers N\n",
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
  } else if (what.ends_with("-numbers")) {
    bytes = numbers();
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
    } else if (what == "skip-store" || what == "skip-numbers") {
      qm::json::Reader r(bytes);
      if (!r.skip_value()) return 1;
      sink += r.offset();
    } else if (what == "parse-store" || what == "parse-repository" || what == "parse-numbers") {
      auto v = qm::json::parse(bytes);
      if (!v) return 1;
      sink += v->is_object();
    } else {
      return 2;
    }
  }
  return sink == 0 && times > 0;
}
