// The event store's bookkeeping: which finished answers stay resumable, and
// what a cancelled or closed session leaves behind.
#include <gtest/gtest.h>

#include "lib/mcp/http/event_store.hpp"

namespace {

using namespace std::chrono_literals;
using qm::mcp::EventStore;
using qm::mcp::ResumeBudget;

std::shared_ptr<ResumeBudget> budget(std::size_t bytes, std::chrono::milliseconds resumable = 60s) {
  return std::make_shared<ResumeBudget>(resumable, bytes);
}

// The size of each answer's one event below: "id: N/0\ndata: {..}\n\n".
constexpr std::size_t EVENT = std::string_view("id: 1/0\ndata: \"ab\"\n\n").size();

// Opens and answers `count` requests in turn; a fresh store's streams are
// numbered 1, 2, 3...
void answer(EventStore& store, int count = 3) {
  for (int i = 0; i < count; ++i) {
    auto stream = store.open_answer(false, std::to_string(i));
    ASSERT_TRUE(stream);
    store.deliver(stream->number(), R"("ab")", true);
    EXPECT_TRUE(stream->finished());
    EXPECT_EQ(stream->bytes(), EVENT);
  }
}

TEST(EventStore, KeepsTheNewestFinishedAnswersWithinTheByteBudget) {
  struct Case {
    std::size_t budget;
    std::vector<std::uint64_t> kept;
  };
  const Case cases[] = {
      {3 * EVENT, {1, 2, 3}},
      {2 * EVENT, {2, 3}},
      {2 * EVENT - 1, {3}},
      {EVENT - 1, {}},
  };
  for (const auto& c : cases) {
    EventStore store(budget(c.budget));
    answer(store);
    std::vector<std::uint64_t> kept;
    for (std::uint64_t n = 1; n <= 3; ++n)
      if (store.find(n)) kept.push_back(n);
    EXPECT_EQ(kept, c.kept) << "budget " << c.budget;
  }
}

TEST(EventStore, SessionsShareOneBudgetOldestFirst) {
  auto shared = budget(3 * EVENT);
  EventStore a(shared), b(shared);
  answer(a, 2);
  answer(b, 2);
  // The oldest answer of all goes, though its session is not the busy one.
  EXPECT_FALSE(a.find(1));
  EXPECT_TRUE(a.find(2));
  EXPECT_TRUE(b.find(1));
  EXPECT_TRUE(b.find(2));
  EXPECT_EQ(shared->bytes(), 3 * EVENT);

  // A session that ends, closed or just destroyed, gives its share back.
  EXPECT_TRUE(b.close());
  EXPECT_EQ(shared->bytes(), EVENT);
  {
    EventStore c(shared);
    answer(c, 1);
    EXPECT_EQ(shared->bytes(), 2 * EVENT);
  }
  EXPECT_EQ(shared->bytes(), EVENT);
  EXPECT_TRUE(a.find(2));
}

TEST(EventStore, DropsFinishedAnswersOnceTheirTimeIsUp) {
  EventStore store(budget(1 << 20, 0ms));
  answer(store);
  for (std::uint64_t n = 1; n <= 3; ++n) EXPECT_FALSE(store.find(n)) << n;
}

TEST(EventStore, ACancelledRequestsStreamEndsAndTakesNoLateAnswer) {
  EventStore store(budget(1 << 20));
  auto cancelled = store.open_answer(false, "7");
  auto other = store.open_answer(false, "8");
  store.end_answers("7");
  EXPECT_TRUE(cancelled->finished());
  EXPECT_FALSE(other->finished());
  store.deliver(cancelled->number(), R"("late")", true);
  EXPECT_EQ(cancelled->bytes(), 0u);
  EXPECT_FALSE(store.find(cancelled->number()));
  EXPECT_EQ(store.find(other->number()), other);
}

TEST(EventStore, ClosingFinishesEveryStreamAndOpensNoMore) {
  EventStore store(budget(1 << 20));
  auto answering = store.open_answer(true, "1");
  auto standalone = store.open_standalone(false);
  // Messages of the server's own go to the newest GET stream.
  store.deliver(0, R"("note")", false);
  EXPECT_GT(standalone->bytes(), 0u);
  EXPECT_FALSE(standalone->finished());

  EXPECT_TRUE(store.close());
  EXPECT_FALSE(store.close());
  EXPECT_TRUE(store.closed());
  EXPECT_TRUE(answering->finished());
  EXPECT_TRUE(standalone->finished());
  EXPECT_FALSE(store.find(answering->number()));
  EXPECT_FALSE(store.open_answer(false, "2"));
  EXPECT_TRUE(store.open_standalone(false)->finished());
}

}  // namespace
