/*
 * Checks the send and receive buffers byte for byte against plain strings that record what went
 * in. The send tests play the QUIC stack: they append data, take vectors from gather(), copy part
 * of them out, report that part with markSent() and later call acknowledge(). The receive tests
 * append or prepend pieces and read them back in other sizes. Sizes sit around the chunk limits,
 * because the bookkeeping changes where a chunk fills, is freed or is read partway.
 */
#include "modules/tunnel/quic/stream_buffers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendrift::tunnel::quic {
namespace {

// Each byte depends on its position and on the seed, so swapped writes or shifted offsets show up
// as a mismatch. Seed 0 starts 0, 131, 6 and seed 1 starts 17, 148, 23.
std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17) & 0xff);
  return s;
}

// The pointer borrows from s, so the string must outlive the call that uses it.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Writes of mixed sizes, some smaller than a chunk and some larger than
// the largest: what a stream sends must come out of gather() in order, and
// bytes handed to the QUIC stack must stay where they were until acked.
TEST(SendBufferTest, GathersInOrderAndKeepsUnackedBytesInPlace) {
  // The first three writes add up to 4096 and fill the first chunk exactly, so the fourth has to
  // open a new one of 8192. The 700 KiB write tops up a partly filled chunk and then spreads over
  // three of the largest size; the last two writes still fit in the third.
  const std::vector<std::size_t> writes = {1, 63, kFirstChunk - 64, kFirstChunk, 3 * kFirstChunk + 5, 700 * 1024, 9,
                                           64 * 1024};
  SendBuffer buf(2 * 1024 * 1024);
  std::string sentAll, expected;
  std::vector<std::pair<const std::uint8_t*, std::string>> handedOut;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto data = pattern(writes[i], i);
    ASSERT_EQ(buf.append(bytes(data), data.size()), data.size());
    expected += data;
    // Send about half of what is unsent, a packet's worth of vectors at a time.
    std::size_t want = buf.unsent() / 2 + 1;
    // Every write leaves at least one unsent byte, so want never exceeds unsent() and gather()
    // must find something each round.
    while (want) {
      ngtcp2_vec vecs[4];
      std::size_t total = 0;
      std::size_t n = buf.gather(vecs, 4, total);
      ASSERT_GT(n, 0u);
      // Takes less than gather() offered, as a packet does, so the next call has to resume in the
      // middle of a chunk.
      std::size_t take = std::min({want, total, std::size_t{1200}});
      std::size_t left = take;
      for (std::size_t v = 0; v < n && left; ++v) {
        std::size_t k = std::min(left, vecs[v].len);
        // Keeps the address together with a copy of the bytes as they were when sent, for the
        // comparison after all writes are done.
        handedOut.emplace_back(vecs[v].base, std::string(reinterpret_cast<const char*>(vecs[v].base), k));
        sentAll.append(reinterpret_cast<const char*>(vecs[v].base), k);
        left -= k;
      }
      buf.markSent(take);
      want -= take;
    }
  }
  // Has to run before the first acknowledge(), which frees the chunks these addresses point into.
  for (const auto& [where, was] : handedOut)
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(where), was.size()), was) << "sent bytes moved";
  // Drains the rest. total counts down to zero over the vectors gather() filled, so the loop stops
  // before reading an unfilled one.
  while (buf.hasUnsent()) {
    ngtcp2_vec vecs[16];
    std::size_t total = 0;
    buf.gather(vecs, 16, total);
    for (std::size_t v = 0; v < 16 && total; ++v) {
      std::size_t k = std::min(total, vecs[v].len);
      sentAll.append(reinterpret_cast<const char*>(vecs[v].base), k);
      total -= k;
      buf.markSent(k);
    }
  }
  EXPECT_EQ(sentAll, expected);
  // The writes come to 802830 bytes, so the 161st call finds just 2830 left and acknowledge() must
  // cut its 5000 down to that.
  for (std::size_t acked = 0; acked < expected.size(); acked += 5000) buf.acknowledge(5000);
  EXPECT_EQ(buf.buffered(), 0u);
  EXPECT_EQ(buf.room(), 2u * 1024 * 1024);
}

// Acknowledgements that free whole chunks while sending goes on, and
// writes that land in a chunk whose bytes were all sent: gather() must go
// on exactly where sending stopped.
TEST(SendBufferTest, GathersFromWhereSendingStoppedWhileAcksFreeChunks) {
  // Each step runs in field order: append, send up to what is unsent, then acknowledge.
  struct Step {
    std::size_t write, send, ack;
  };
  // The first case frees its only chunk, sends 10 bytes from a new one and then appends to that
  // same chunk, so gather() must start at its byte 10. The second leaves 7 acknowledged-pending
  // bytes in the old chunk while new data goes out. The third fills a chunk with its last byte and
  // frees it whole; the fourth does the same with chunks of the largest size.
  const std::vector<std::vector<Step>> cases = {
      {{kFirstChunk, kFirstChunk, kFirstChunk}, {10, 10, 0}, {kFirstChunk, 100, 5}, {0, 2 * kFirstChunk, 0}},
      {{3 * kFirstChunk + 7, kFirstChunk, 0}, {0, 2 * kFirstChunk + 7, 3 * kFirstChunk}, {300 * 1024, 1200, 7}},
      {{kFirstChunk - 1, kFirstChunk - 1, 0}, {1, 1, kFirstChunk}, {5000, 4000, 0}, {0, 1000, 5000}},
      {{600 * 1024, 512 * 1024, 256 * 1024}, {1024, 64 * 1024, 256 * 1024}, {64 * 1024, 0, 64 * 1024}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SendBuffer buf(4 * 1024 * 1024);
    std::string expected, sent;
    for (std::size_t i = 0; i < cases[c].size(); ++i) {
      const Step& step = cases[c][i];
      auto data = pattern(step.write, i);
      ASSERT_EQ(buf.append(bytes(data), data.size()), data.size());
      expected += data;
      for (std::size_t want = std::min(step.send, buf.unsent()); want;) {
        ngtcp2_vec vecs[2];
        std::size_t total = 0;
        std::size_t n = buf.gather(vecs, 2, total);
        ASSERT_GT(n, 0u);
        std::size_t take = std::min({want, total, std::size_t{1200}}), left = take;
        for (std::size_t v = 0; v < n && left; ++v) {
          std::size_t k = std::min(left, vecs[v].len);
          sent.append(reinterpret_cast<const char*>(vecs[v].base), k);
          left -= k;
        }
        buf.markSent(take);
        want -= take;
      }
      buf.acknowledge(step.ack);
      // Comparing the prefix after each step names the step where the order first broke.
      ASSERT_EQ(sent, expected.substr(0, sent.size())) << "case " << c << ", step " << i;
    }
    EXPECT_EQ(buf.unsent(), expected.size() - sent.size()) << "case " << c;
  }
}

TEST(SendBufferTest, TakesNoMoreThanItsCapacityUntilAcked) {
  SendBuffer buf(10000);
  auto data = pattern(25000, 1);
  EXPECT_EQ(buf.append(bytes(data), data.size()), 10000u);
  EXPECT_EQ(buf.append(bytes(data), data.size()), 0u);
  // Sending alone frees no room; the acknowledgement does, leaving 6000 of 10000 bytes buffered.
  buf.markSent(4000);
  buf.acknowledge(4000);
  EXPECT_EQ(buf.room(), 4000u);
  // More acknowledged than was sent (after a reset) frees only what was.
  buf.acknowledge(9000);
  // All 4000 sent bytes were already acknowledged, so the extra 9000 count as zero and the unsent
  // 6000 stay.
  EXPECT_EQ(buf.buffered(), 6000u);
}

TEST(RecvBufferTest, ReadsBackWhatArrivedInAnyPieces) {
  struct Case {
    std::vector<std::size_t> arrivals;
    std::size_t readSize;
  };
  // Single-byte reads step through one chunk. In the last case 9450 bytes lie in chunks of 4096
  // and 8192, and one large read must cross both.
  const Case cases[] = {
      {{1200, 1200, 1200, 17}, 1},
      {{5, kFirstChunk, 2 * kFirstChunk + 1}, 4096},
      {{300 * 1024, 1, 300 * 1024}, 100 * 1024},
      {{1350, 1350, 1350, 1350, 1350, 1350, 1350}, 65536},
  };
  for (const auto& c : cases) {
    RecvBuffer buf;
    std::string expected, got;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      auto data = pattern(c.arrivals[i], i);
      buf.append(bytes(data), data.size());
      expected += data;
    }
    EXPECT_EQ(buf.size(), expected.size());
    std::vector<std::uint8_t> out(c.readSize);
    while (std::size_t n = buf.read(out.data(), out.size())) got.append(reinterpret_cast<char*>(out.data()), n);
    EXPECT_EQ(got, expected) << "read size " << c.readSize;
    EXPECT_EQ(buf.size(), 0u);
  }
}

// A cancelled read puts back what had arrived into its buffer, ahead of
// what came after it.
TEST(RecvBufferTest, PrependedBytesAreReadFirst) {
  RecvBuffer buf;
  auto later = pattern(300 * 1024, 1);
  buf.append(bytes(later), later.size());
  std::string head(10, '\0');
  // Reading 10 bytes first leaves the front chunk partly consumed, so prepend() must carry over
  // the rest without those bytes.
  buf.read(reinterpret_cast<std::uint8_t*>(head.data()), head.size());
  auto back = pattern(70 * 1024, 2);
  buf.prepend(bytes(back), back.size());
  std::string got(buf.size(), '\0');
  ASSERT_EQ(buf.read(reinterpret_cast<std::uint8_t*>(got.data()), got.size()), back.size() + later.size() - 10);
  EXPECT_EQ(got, back + later.substr(10));
}

}  // namespace
}  // namespace wendrift::tunnel::quic
