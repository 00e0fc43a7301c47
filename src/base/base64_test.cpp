/*
 * Checks encoding at each padding length and across a chunk boundary, and that decoding refuses
 * text the encoder would not produce.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace wendrift {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode(std::string("\x00\xff\xfe", 3)), "AP/+");
}

TEST(Base64, LargeInputAcrossChunksMatchesPieces) {
  // 3 MiB + 2 bytes crosses the internal chunk boundary; every 3-byte group
  // of "abc" encodes as "YWJj".
  std::string in;
  // This is one group more than a chunk holds, so the second chunk receives "abcab" and the
  // padding comes at its end alone.
  for (int i = 0; i < (1 << 20) + 1; ++i) in += "abc";
  in += "ab";
  std::string out = base64Encode(in);
  ASSERT_EQ(out.size(), 4 * ((in.size() + 2) / 3));
  EXPECT_EQ(out.substr(0, 8), "YWJjYWJj");
  EXPECT_EQ(out.substr(out.size() - 8), "YWJjYWI=");
  EXPECT_EQ(out.find_first_not_of("YWJj"), out.size() - 2);  // the "I" of "YWI="
}

TEST(Base64, DecodesStrictly) {
  EXPECT_EQ(base64Decode(""), "");
  EXPECT_EQ(base64Decode("Zg=="), "f");
  EXPECT_EQ(base64Decode("Zm8="), "fo");
  EXPECT_EQ(base64Decode("AP/+"), std::string("\x00\xff\xfe", 3));
  // "Zh==" has a bit set below its only byte, and "Zg==Zg==" has padding before the last group.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!A==", "Zg==Zg==", "=Zg="})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace wendrift
