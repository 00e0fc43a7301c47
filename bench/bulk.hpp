#pragma once
// Bulk transfers the benchmarks share: one side pushes bytes and then ends
// its direction, the other drains them and answers with the count.

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::bench {

inline constexpr std::size_t kChunk = 256 * 1024;

// Reads to the end of the stream, then writes the byte count (8 bytes).
template <class AsyncStream>
tunnel::Task<std::uint64_t> drainAndCount(AsyncStream& s) {
  std::vector<char> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto r = co_await s.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
    total += std::get<1>(r);
    if (std::get<0>(r)) break;
  }
  co_await boost::asio::async_write(s, boost::asio::buffer(&total, sizeof total), boost::asio::use_awaitable);
  co_return total;
}

// Writes `bytes`, calls endWrite() and returns the count the peer answers.
template <class AsyncStream, class EndWrite>
tunnel::Task<std::uint64_t> pushAndCount(AsyncStream& s, std::uint64_t bytes, EndWrite endWrite) {
  std::vector<char> buf(kChunk, 'b');
  for (std::uint64_t off = 0; off < bytes; off += buf.size()) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - off));
    co_await boost::asio::async_write(s, boost::asio::buffer(buf.data(), n), boost::asio::use_awaitable);
  }
  endWrite();
  std::uint64_t seen = 0;
  co_await boost::asio::async_read(s, boost::asio::buffer(&seen, sizeof seen), boost::asio::use_awaitable);
  co_return seen;
}

inline double gbits(std::uint64_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(d).count() / 1e9;
}

}  // namespace wendrift::bench
