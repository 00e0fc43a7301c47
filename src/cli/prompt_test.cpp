/*
 * Feeds promptYesNo whole inputs as streams and checks which of them mean yes, no or the default.
 */
#include "cli/prompt.hpp"

#include <string>

#include <gtest/gtest.h>

namespace wendrift::cli {
namespace {

bool answer(const std::string& input, bool defaultYes) {
  std::string copy = input;
  // fmemopen may refuse a size of 0, so /dev/null stands for input that ends at once.
  std::FILE* in = copy.empty() ? std::fopen("/dev/null", "r") : fmemopen(copy.data(), copy.size(), "r");
  bool yes = promptYesNo(defaultYes, in);
  std::fclose(in);
  return yes;
}

TEST(PromptYesNo, AnswersByTheFirstLine) {
  struct Case {
    std::string input;
    bool want;
  } cases[] = {
      {"y\n", true},     {"Y\n", true},      {"  yes \n", true}, {"YES\n", true},    {"yes", true},
      {"n\n", false},    {"no\n", false},    {"sure\n", false},  {"yes please\n", false},
      {"\n", false},     {"   \n", false},   {"", false},        {"\ny\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.input, false), c.want) << '"' << c.input << '"';
}

TEST(PromptYesNo, EmptyOrMissingOrOverlongAnswersGiveTheDefault) {
  EXPECT_TRUE(answer("\n", true));
  EXPECT_TRUE(answer("", true));
  EXPECT_FALSE(answer("n\n", true));
  // 70 KiB passes the 64 KiB line limit. Read as text it would be a no, so true can only be the
  // default.
  EXPECT_TRUE(answer(std::string(70 * 1024, 'n') + "\n", true));
}

}  // namespace
}  // namespace wendrift::cli
