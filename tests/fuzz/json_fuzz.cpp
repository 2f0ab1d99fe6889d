// libFuzzer target for the JSON reader: no input may crash it or read out of
// bounds; every accepted document writes to text that reads back equal and
// writes to the same text again; whatever the reader accepts, skipping
// accepts too; every failure carries a position inside the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/parse.hpp"
#include "lib/json/reader.hpp"
#include "lib/json/writer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_position(std::string_view message, std::size_t size) {
  auto at = message.rfind(" at line ");
  check(at != std::string_view::npos);
  auto col = message.rfind(" column ");
  check(col != std::string_view::npos && col > at);
  check(std::stoull(std::string(message.substr(col + 8))) <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qm::json::parse(text);

  qm::json::Reader skipper(text);
  auto skipped = skipper.skip_value();
  if (skipped) skipped = skipper.end();

  if (!value) {
    check_position(value.error().message(), size);
    return 0;
  }
  check(skipped.has_value());
  for (const std::string& written : {qm::json::write(*value), qm::json::write_pretty(*value)}) {
    auto back = qm::json::parse(written);
    check(back.has_value());
    check(*back == *value);
    check(qm::json::write(*back) == qm::json::write(*value));
  }
  return 0;
}
