// Reading and writing JSON-RPC messages: every kind, ids kept exactly.
#include <gtest/gtest.h>

#include "lib/mcp/message.hpp"

namespace qm::mcp {
namespace {

// Parsing and then writing again must reproduce the exact text, so each case also fixes the member
// order written and shows that ids keep their type and full value, from the largest unsigned
// 64-bit number down to -1.
TEST(Message, RoundTripKeepsIdsAndKinds) {
  struct Case {
    std::string text;
    std::size_t kind;  // index in Message
  };
  // kind is the variant index chosen by the parser: 0 for an id with a method, 1 for a method
  // without an id, 2 for an id with a result and 3 for an id with an error.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0},
      {R"({"jsonrpc":"2.0","id":"1","method":"tools/list","params":{"cursor":"c"}})", 0},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"x","params":[1,2]})", 0},
      {R"({"jsonrpc":"2.0","id":-1,"method":"x"})", 0},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1},
      {R"({"jsonrpc":"2.0","id":"r","result":{"a":[true,null]}})", 2},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", 3},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-1,"message":"m","data":{"k":1}}})", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_message(c.text);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->index(), c.kind);
    EXPECT_EQ(write_message(*m), c.text);
  }
}

TEST(Message, MembersInAnyOrder) {
  // Members may come in any order, but writing always puts jsonrpc, id, method and params in that
  // order.
  auto m = parse_message(R"({"params":{},"method":"m","id":"x","jsonrpc":"2.0"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(write_message(*m), R"({"jsonrpc":"2.0","id":"x","method":"m","params":{}})");
}

TEST(Message, WrongShapesAreRefused) {
  // Refused shapes include non-objects, a missing or non-string jsonrpc, a non-string method, and
  // ids that are fractional, null in a request or arrays. Also refused are a result with no id,
  // and error codes that are not integers, are too large for 32 bits or lack a message.
  const char* cases[] = {
      "",
      "3",
      "[]",
      R"({"jsonrpc":"2.0"})",
      R"({"id":1,"method":"ping"})",
      R"({"jsonrpc":2.0,"id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":5})",
      R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
      R"({"jsonrpc":"2.0","result":{}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":4294967296,"message":"m"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto m = parse_message(text);
    EXPECT_FALSE(m);
    // error() is read only when the parse failed, because the assertion above does not stop the
    // loop.
    if (!m) {
      EXPECT_FALSE(m.error().empty());
    }
  }
}

}  // namespace
}  // namespace qm::mcp
