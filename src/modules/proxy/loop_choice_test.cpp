#include "modules/proxy/loop_choice.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace wendrift::modules::proxy {
namespace {

constexpr std::size_t kPacked = LoopChoice::kPackedConnections;

// Connects n clients in turn and says on which loop each landed.
std::vector<std::size_t> connect(LoopChoice& choice, std::vector<LoopChoice::Lease>& held, std::size_t n) {
  std::vector<std::size_t> loops;
  for (std::size_t i = 0; i < n; ++i) {
    held.push_back(choice.count(choice.pick()));
    loops.push_back(held.back().loop());
  }
  return loops;
}

TEST(LoopChoice, ConnectionsFillTheFirstHalfEvenlyBeforeTheRestTakeAny) {
  struct Case {
    std::size_t loops;
    std::size_t usedUntilPacked;  // loops that take connections until each holds kPacked
  };
  for (Case c : {Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{8, 4}}) {
    SCOPED_TRACE(c.loops);
    LoopChoice choice(c.loops);
    std::vector<LoopChoice::Lease> held;
    auto first = connect(choice, held, c.usedUntilPacked * kPacked);
    for (std::size_t loop = 0; loop < c.loops; ++loop)
      EXPECT_EQ(choice.holding(loop), loop < c.usedUntilPacked ? kPacked : 0);
    // In turn, not one loop first.
    for (std::size_t i = 0; i < c.usedUntilPacked; ++i) EXPECT_EQ(first[i], i);

    // Past that, the loop holding the fewest of all takes the next.
    auto next = connect(choice, held, c.loops);
    if (c.loops == 1) {
      EXPECT_EQ(choice.holding(0), kPacked + 1);
      continue;
    }
    EXPECT_EQ(next.front(), c.usedUntilPacked);
    for (std::size_t loop = c.usedUntilPacked; loop < c.loops; ++loop) EXPECT_GT(choice.holding(loop), 0u);
  }
}

TEST(LoopChoice, AnEndedConnectionFreesItsPlace) {
  LoopChoice choice(8);
  std::vector<LoopChoice::Lease> held;
  connect(choice, held, 4 * kPacked);
  ASSERT_EQ(choice.pick(), 4u);

  // One ends on loop 2: the first half has room again, there.
  std::size_t freed = 0;
  for (auto& lease : held)
    if (lease.loop() == 2) {
      lease.end();
      freed = 2;
      break;
    }
  EXPECT_EQ(choice.holding(2), kPacked - 1);
  EXPECT_EQ(choice.pick(), freed);

  // A lease moved from ends once; a lease replaced by another ends then.
  LoopChoice::Lease moved = std::move(held.front());
  std::size_t loop = moved.loop();
  std::size_t before = choice.holding(loop);
  held.front().end();
  EXPECT_EQ(choice.holding(loop), before);
  moved = choice.count(7);
  EXPECT_EQ(choice.holding(loop), before - 1);
  EXPECT_EQ(choice.holding(7), 1u);
  held.clear();
  moved.end();
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(choice.holding(i), 0u);
}

}  // namespace
}  // namespace wendrift::modules::proxy
