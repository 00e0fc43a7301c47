#include "modules/inspector/record_list.hpp"

#include <deque>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace wendrift::inspector {
namespace {

struct Item {
  std::string key;
  int value = 0;
};
struct KeyOf {
  std::string_view operator()(const Item& i) const { return i.key; }
};

// Against a deque and a map of each key's latest position: keys pushed
// again, short and long keys, keys whose ends collide, the ring and the
// index growing while the oldest leave.
TEST(RecordList, FollowsAQueueWithAMapOfLatestKeys) {
  std::mt19937 rng(7);
  for (std::size_t cap : {1u, 2u, 5u, 40u, 300u}) {
    RecordList<Item, KeyOf> list;
    std::deque<Item> want;
    auto keyFor = [&](int n) {
      switch (n % 3) {
        case 0: return std::to_string(n);                                          // short
        case 1: return std::string(16, 'a') + std::to_string(n) + std::string(16, 'z');  // same ends
        default: return std::string(32 - std::to_string(n).size(), '0') + std::to_string(n);
      }
    };
    for (int step = 0; step < 3000; ++step) {
      int n = static_cast<int>(rng() % (cap * 2 + 3));  // repeats keys often
      if (want.size() >= cap) {
        list.dropOldest();
        want.pop_front();
      }
      list.add(Item{keyFor(n), step});
      want.push_back(Item{keyFor(n), step});
      ASSERT_EQ(list.size(), want.size());
      std::map<std::string, int> latest;
      for (auto& i : want) latest[i.key] = i.value;
      for (int k = 0; k < static_cast<int>(cap * 2 + 3); ++k) {
        auto* found = list.find(keyFor(k));
        auto it = latest.find(keyFor(k));
        if (it == latest.end()) {
          ASSERT_EQ(found, nullptr) << cap << "/" << step << "/" << k;
        } else {
          ASSERT_NE(found, nullptr) << cap << "/" << step << "/" << k;
          ASSERT_EQ(found->value, it->second);
        }
      }
      for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(list.at(i).value, want[i].value);
    }
    while (!list.empty()) list.dropOldest();
    EXPECT_EQ(list.find(keyFor(0)), nullptr);
  }
}

}  // namespace
}  // namespace wendrift::inspector
