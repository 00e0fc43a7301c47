/*
 * Tests the bus by its visible effects: the order of calls, the text of log lines and the answers
 * of hasSubscribers. Handlers append to a local vector and a memory sink collects the log; since
 * delivery is synchronous, both can be checked as soon as a publish returns.
 */
#include "bus/bus.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace wendrift::bus {
namespace {

TEST(EventBus, DeliversInSubscriptionOrderOnThePublishersThread) {
  EventBus b;
  std::vector<std::string> calls;
  auto tid = std::this_thread::get_id();
  // The first handler captures this by reference before it is set. It must be assigned before the
  // first publish, as calling an empty std::function throws.
  Unsubscribe second;
  b.subscribe("t", [&](const Event& e) {
    EXPECT_EQ(std::this_thread::get_id(), tid);
    calls.push_back("first:" + std::string(e.data ? e.data->as_string() : ""));
    second();  // removed during a delivery: still called by this one
    b.publish("inner");
  });
  second = b.subscribe("t", [&](const Event&) { calls.push_back("second"); });
  b.subscribe("inner", [&](const Event& e) { calls.push_back("inner:" + std::string(e.data ? "data" : "none")); });
  b.publish("t", boost::json::value("x"));
  // The nested publish runs to its end inside the first handler, so inner comes before second,
  // which still runs from the copied entries.
  EXPECT_EQ(calls, (std::vector<std::string>{"first:x", "inner:none", "second"}));
  calls.clear();
  b.publish("t");
  EXPECT_EQ(calls, (std::vector<std::string>{"first:", "inner:none"}));
  second();  // twice: nothing
  b.publish("nobody");
}

TEST(EventBus, InstrumentedPublishLogsEachStep) {
  EventBus b;
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, {LogLevel::Info, false, false});
  b.publishInstrumented("system.suspend", std::nullopt, log);
  EXPECT_TRUE(sink->contains("event publish started topic=system.suspend subscribers=0"));
  EXPECT_TRUE(sink->contains("event publish completed topic=system.suspend subscribers=0 duration_ms="));
  // Takes id 0, so the next handler gets id 1 while its index within its own topic is 0.
  b.subscribe("a", [](const Event&) {});
  b.subscribe("system.suspend", [](const Event&) {});
  b.publishInstrumented("system.suspend", std::nullopt, log);
  // Ids grow across topics.
  EXPECT_TRUE(sink->contains("event subscriber completed topic=system.suspend subscriber_id=1 subscriber_index=0"));
}

// A topic counts as heard while any of its subscriptions is left, and no
// longer once the last is removed, whatever the order of removal.
TEST(EventBus, HasSubscribersFollowsSubscriptionsOfItsTopic) {
  EventBus b;
  EXPECT_FALSE(b.hasSubscribers("t"));
  auto first = b.subscribe("t", [](const Event&) {});
  auto second = b.subscribe("t", [](const Event&) {});
  auto other = b.subscribe("u", [](const Event&) {});
  EXPECT_TRUE(b.hasSubscribers("t"));
  first();
  EXPECT_TRUE(b.hasSubscribers("t"));
  second();
  EXPECT_FALSE(b.hasSubscribers("t"));
  EXPECT_TRUE(b.hasSubscribers("u"));
  // The topic's map entry went with its last handler; this creates it anew.
  b.subscribe("t", [](const Event&) {});
  EXPECT_TRUE(b.hasSubscribers("t"));
}

}  // namespace
}  // namespace wendrift::bus
