/*
 * Covers reuse of a block by the thread that gave it back, and a Beast flat buffer that takes its
 * storage through BodyBlockAllocator.
 */
#include "forwarding/body_block.hpp"

#include <cstring>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

namespace wendrift::forwarding {
namespace {

TEST(BodyBlock, AFreedBlockIsTakenAgainOnTheSameThread) {
  char* first = nullptr;
  {
    BodyBlock a;
    first = a.data();
    a.data()[BodyBlock::size() - 1] = 'x';  // the whole piece is writable
  }
  BodyBlock b;
  EXPECT_EQ(b.data(), first);
}

TEST(BodyBlock, AFlatBufferOnTheStockKeepsItsBytesWhileItGrowsPastAPiece) {
  using Buffer = boost::beast::basic_flat_buffer<BodyBlockAllocator<char>>;
  std::string expected;
  {
    Buffer buf;
    buf.reserve(kBodyBlock);
    // After 65 parts the buffer holds 65000 of 65536 bytes, so the 66th no longer fits and forces
    // a larger allocation. The loop ends at 197000 bytes.
    for (int i = 0; expected.size() < 3 * kBodyBlock; ++i) {
      std::string part(1000, static_cast<char>('a' + i % 26));
      auto room = buf.prepare(part.size());
      std::memcpy(room.data(), part.data(), part.size());
      buf.commit(part.size());
      expected += part;
    }
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), expected);
    buf.consume(kBodyBlock);
    // Moves the remaining 131464 bytes into storage of their own size.
    buf.shrink_to_fit();
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), expected.substr(kBodyBlock));
  }
}

}  // namespace
}  // namespace wendrift::forwarding
