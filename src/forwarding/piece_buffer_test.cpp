/*
 * Checks that the memory behind PieceBuffer is reused and that PieceAllocator serves a Beast flat
 * buffer. The first test compares block addresses, the second compares contents after growth and
 * after shrinking.
 */
#include "forwarding/piece_buffer.hpp"

#include <cstring>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

namespace wendrift::forwarding {
namespace {

TEST(PieceBuffer, AFreedBlockIsTakenAgainOnTheSameThread) {
  char* first = nullptr;
  {
    PieceBuffer a;
    first = a.data();
    a.data()[PieceBuffer::size() - 1] = 'x';  // the whole piece is writable
  }
  // a's scope has ended, so its block is free again; with a still alive the two addresses would
  // have to differ.
  PieceBuffer b;
  EXPECT_EQ(b.data(), first);
}

TEST(PieceBuffer, AFlatBufferOnTheStockKeepsItsBytesWhileItGrowsPastAPiece) {
  using Buffer = boost::beast::basic_flat_buffer<PieceAllocator<char>>;
  std::string expected;
  {
    Buffer buf;
    buf.reserve(kBodyPiece);
    for (int i = 0; expected.size() < 3 * kBodyPiece; ++i) {
      std::string part(1000, static_cast<char>('a' + i % 26));
      auto room = buf.prepare(part.size());
      std::memcpy(room.data(), part.data(), part.size());
      buf.commit(part.size());
      expected += part;
    }
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), expected);
    // Dropping the front first makes shrink_to_fit move only the unread tail into a new
    // allocation.
    buf.consume(kBodyPiece);
    buf.shrink_to_fit();
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), expected.substr(kBodyPiece));
  }
}

}  // namespace
}  // namespace wendrift::forwarding
