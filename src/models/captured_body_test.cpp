/*
 * Exercises one body through mixed copying and handing over, then a move and a join. A global
 * counter in the release function shows when blocks are freed, and comparing data addresses shows
 * when a text was moved rather than copied.
 */
#include "models/captured_body.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wendrift::models {
namespace {

int released = 0;
void releaseBlock(char* block) {
  ++released;
  delete[] block;
}

char* blockOf(std::string_view bytes) {
  // The buffer has a fixed 64 bytes, so longer input would overrun it.
  char* b = new char[64];
  std::memcpy(b, bytes.data(), bytes.size());
  return b;
}

std::vector<std::string> piecesOf(const CapturedBody& body) {
  std::vector<std::string> out;
  body.forEachPiece([&](std::string_view p) { out.emplace_back(p); });
  return out;
}

TEST(CapturedBody, CopiedAndHandedOverPiecesComeBackInOrderAndEachBlockIsFreedOnce) {
  released = 0;
  {
    CapturedBody body("ab");
    body.append("c");
    EXPECT_EQ(piecesOf(body), (std::vector<std::string>{"abc"}));
    // Only three of the five bytes belong to the body, so "xx" must not appear in the pieces or
    // the size.
    body.adopt(blockOf("DEFxx"), 3, releaseBlock);
    body.append("gh");
    // The last piece is copied text, so this extends "gh" to "ghi" instead of starting another
    // piece.
    body.append("i");
    body.adopt(blockOf("JK"), 2, releaseBlock);
    body.append("");
    EXPECT_EQ(body.size(), 11u);
    EXPECT_EQ(piecesOf(body), (std::vector<std::string>{"abc", "DEF", "ghi", "JK"}));
    EXPECT_EQ(body.join(), "abcDEFghiJK");

    CapturedBody moved = std::move(body);
    EXPECT_TRUE(body.empty());  // NOLINT(bugprone-use-after-move): a moved-from body reads as empty
    EXPECT_TRUE(piecesOf(body).empty());
    EXPECT_EQ(std::move(moved).join(), "abcDEFghiJK");
    // Joining copies out of the blocks, which stay owned by moved until the scope ends.
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 2);

  // A body that was never handed a block joins without a copy.
  const std::string longText(100, 'x');  // past the string's inline room
  CapturedBody text(longText);
  const char* bytes = nullptr;
  text.forEachPiece([&](std::string_view p) { bytes = p.data(); });
  std::string joined = std::move(text).join();
  EXPECT_EQ(joined, longText);
  EXPECT_EQ(joined.data(), bytes);
}

}  // namespace
}  // namespace wendrift::models
