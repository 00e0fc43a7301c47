#include "modules/tunnel/quic/stream_buffers.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/block_stock.hpp"

namespace wendrift::tunnel::quic {

namespace {

// A thread keeps up to a default send buffer's worth of freed bulk pieces.
using ChunkStock = BlockStock<kMaxChunk, 16>;

// Appends to the last chunk while it has room, so small writes do not make
// many tiny chunks. A chunk never grows past its capacity: the QUIC stack
// holds pointers into chunks until their bytes are acknowledged. Chunks
// start small and double while data keeps coming, so a stream that carries
// a short exchange never holds a bulk-sized chunk.
void appendChunked(std::deque<Chunk>& chunks, std::size_t& nextCapacity, const std::uint8_t* data, std::size_t len) {
  while (len) {
    if (chunks.empty() || chunks.back().full()) {
      std::size_t capacity = std::clamp(len, nextCapacity, kMaxChunk);
      chunks.emplace_back(capacity);
      nextCapacity = std::min(kMaxChunk, std::max(nextCapacity, capacity) * 2);
    }
    std::size_t n = chunks.back().append(data, len);
    data += n;
    len -= n;
  }
}

}  // namespace

Chunk::Chunk(std::size_t capacity)
    : data_(reinterpret_cast<std::uint8_t*>(capacity == kMaxChunk ? ChunkStock::take() : new char[capacity])),
      capacity_(capacity) {}

Chunk::~Chunk() {
  if (!data_) return;
  if (capacity_ == kMaxChunk)
    ChunkStock::give(reinterpret_cast<char*>(data_));
  else
    delete[] reinterpret_cast<char*>(data_);
}

Chunk::Chunk(Chunk&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_), capacity_(o.capacity_) {}

std::size_t Chunk::append(const std::uint8_t* bytes, std::size_t len) {
  std::size_t n = std::min(len, capacity_ - size_);
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return n;
}

void RecvBuffer::append(const std::uint8_t* data, std::size_t len) {
  appendChunked(chunks_, nextCapacity_, data, len);
  size_ += len;
}

void RecvBuffer::prepend(const std::uint8_t* data, std::size_t len) {
  RecvBuffer front;
  front.append(data, len);
  std::uint8_t piece[4096];
  while (std::size_t n = read(piece, sizeof piece)) front.append(piece, n);
  *this = std::move(front);
}

std::size_t RecvBuffer::read(std::uint8_t* out, std::size_t len) {
  std::size_t done = 0;
  while (done < len && !chunks_.empty()) {
    auto& c = chunks_.front();
    std::size_t n = std::min(len - done, c.size() - headPos_);
    std::memcpy(out + done, c.data() + headPos_, n);
    done += n;
    headPos_ += n;
    if (headPos_ == c.size()) {
      chunks_.pop_front();
      headPos_ = 0;
    }
  }
  size_ -= done;
  return done;
}

std::size_t RecvBuffer::clear() {
  std::size_t n = size_;
  chunks_.clear();
  headPos_ = 0;
  size_ = 0;
  return n;
}

std::size_t SendBuffer::append(const std::uint8_t* data, std::size_t len) {
  std::size_t n = std::min(len, room());
  appendChunked(chunks_, nextCapacity_, data, n);
  end_ += n;
  return n;
}

std::size_t SendBuffer::gather(ngtcp2_vec* vecs, std::size_t maxVecs, std::size_t& total) const {
  total = 0;
  std::size_t skip = headPos_ + static_cast<std::size_t>(sent_ - acked_);
  std::size_t used = 0;
  for (const auto& c : chunks_) {
    if (used == maxVecs) break;
    if (skip >= c.size()) {
      skip -= c.size();
      continue;
    }
    vecs[used].base = const_cast<std::uint8_t*>(c.data() + skip);
    vecs[used].len = c.size() - skip;
    total += vecs[used].len;
    ++used;
    skip = 0;
  }
  return used;
}

std::size_t SendBuffer::acknowledge(std::size_t n) {
  // Acknowledgements may still arrive for bytes a reset has dropped.
  n = std::min<std::size_t>(n, static_cast<std::size_t>(sent_ - acked_));
  acked_ += n;
  headPos_ += n;
  while (!chunks_.empty() && headPos_ >= chunks_.front().size()) {
    headPos_ -= chunks_.front().size();
    chunks_.pop_front();
  }
  return n;
}

std::size_t SendBuffer::clear() {
  std::size_t n = buffered();
  chunks_.clear();
  headPos_ = 0;
  acked_ = sent_ = end_;
  return n;
}

}  // namespace wendrift::tunnel::quic
