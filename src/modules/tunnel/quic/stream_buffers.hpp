#pragma once
// Byte buffers of one QUIC stream. Received bytes wait here until the
// application reads them; sent bytes stay until the peer acknowledges them,
// because the QUIC stack only references them and may retransmit.

#include <cstddef>
#include <cstdint>
#include <deque>

#include <ngtcp2/ngtcp2.h>

namespace wendrift::tunnel::quic {

// The first chunk a buffer allocates; later ones double up to kMaxChunk.
inline constexpr std::size_t kFirstChunk = 4 * 1024;
inline constexpr std::size_t kMaxChunk = 256 * 1024;

// One piece of a stream buffer. Bulk-sized pieces come from a per-thread
// stock, so a stream carrying bulk data reuses the memory its acknowledged
// or read pieces held.
class Chunk {
 public:
  explicit Chunk(std::size_t capacity);
  ~Chunk();
  Chunk(Chunk&& o) noexcept;
  Chunk& operator=(Chunk&&) = delete;
  Chunk(const Chunk&) = delete;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool full() const { return size_ == capacity_; }
  // Copies what fits of len bytes; returns the count.
  std::size_t append(const std::uint8_t* bytes, std::size_t len);

 private:
  std::uint8_t* data_;
  std::size_t size_ = 0;
  std::size_t capacity_;
};

class RecvBuffer {
 public:
  void append(const std::uint8_t* data, std::size_t len);
  // Puts bytes back in front of what is buffered.
  void prepend(const std::uint8_t* data, std::size_t len);
  // Copies up to len bytes out; returns the count.
  std::size_t read(std::uint8_t* out, std::size_t len);
  std::size_t size() const { return size_; }
  // Drops everything; returns how many bytes were dropped.
  std::size_t clear();

 private:
  std::deque<Chunk> chunks_;
  std::size_t headPos_ = 0;
  std::size_t size_ = 0;
  std::size_t nextCapacity_ = kFirstChunk;
};

class SendBuffer {
 public:
  explicit SendBuffer(std::size_t capacity) : capacity_(capacity) {}
  // Takes as much of data as fits; returns the count.
  std::size_t append(const std::uint8_t* data, std::size_t len);
  std::size_t room() const { return capacity_ > buffered() ? capacity_ - buffered() : 0; }
  std::size_t buffered() const { return static_cast<std::size_t>(end_ - acked_); }
  bool hasUnsent() const { return sent_ < end_; }
  std::size_t unsent() const { return static_cast<std::size_t>(end_ - sent_); }
  // Fills at most maxVecs vectors with unsent bytes; returns the count used
  // and sets total to the bytes they cover.
  std::size_t gather(ngtcp2_vec* vecs, std::size_t maxVecs, std::size_t& total) const;
  void markSent(std::size_t n) { sent_ += n; }
  // The peer acknowledged the next n bytes; returns how many bytes that
  // freed.
  std::size_t acknowledge(std::size_t n);
  // Drops everything; returns how many bytes were dropped.
  std::size_t clear();

 private:
  std::size_t capacity_;
  std::deque<Chunk> chunks_;
  std::size_t headPos_ = 0;  // acked bytes at the front of chunks_[0]
  std::size_t nextCapacity_ = kFirstChunk;
  std::uint64_t acked_ = 0, sent_ = 0, end_ = 0;
};

}  // namespace wendrift::tunnel::quic
