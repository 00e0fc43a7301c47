#include "base/params.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace wendrift::params {
namespace {

// {"v":[[...]]} with `levels` levels of nesting in all.
std::string nested(size_t levels) {
  return "{\"v\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

std::string failureOf(const std::string& raw) {
  try {
    decodeObject(raw);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(DecodeObject, NestingUpToTheLimitDecodesAndBeyondItIsNamed) {
  EXPECT_EQ(failureOf(nested(33)), "");
  EXPECT_EQ(failureOf(nested(json::kMaxDepth)), "");
  EXPECT_EQ(failureOf(nested(json::kMaxDepth + 1)), "params nested too deeply (more than 10000 levels)");
  EXPECT_EQ(failureOf("{\"v\":[[[}"), "invalid JSON in params");
  EXPECT_EQ(failureOf(""), "unexpected end of JSON input");
  EXPECT_EQ(failureOf("[1]"), "json: cannot unmarshal array into params object");
}

// Reading, sorting, writing and freeing are recursive; at the deepest
// accepted nesting they must fit well inside a thread's default 8 MiB.
// ASan's red zones make every frame about three times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackScale = 3;
#else
constexpr std::size_t kStackScale = 1;
#endif

TEST(DecodeObject, DeepestValuesFitInHalfAThreadStack) {
  static bool done = false;
  auto work = [](void*) -> void* {
    std::string text = nested(json::kMaxDepth);
    {
      auto value = boost::json::value(decodeObject(text));
      done = json::write(json::sortedDeep(value)) == text && json::valid(text);
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackScale * (4 << 20));
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, work, nullptr), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace wendrift::params
