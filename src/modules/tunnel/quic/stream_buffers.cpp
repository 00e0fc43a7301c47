#include "modules/tunnel/quic/stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace wendrift::tunnel::quic {

namespace {
constexpr std::size_t kMaxChunk = 256 * 1024;

// Appends to the last chunk while it has room, so small writes do not make
// many tiny chunks. A chunk never grows past its reserved capacity: the QUIC
// stack holds pointers into chunks until their bytes are acknowledged.
// Chunks start small and double while data keeps coming, so a stream that
// carries a short exchange never holds a bulk-sized chunk.
void appendChunked(std::deque<std::vector<std::uint8_t>>& chunks, std::size_t& nextCapacity, const std::uint8_t* data,
                   std::size_t len) {
  while (len) {
    if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
      chunks.emplace_back();
      chunks.back().reserve(std::clamp(len, nextCapacity, kMaxChunk));
      nextCapacity = std::min(kMaxChunk, std::max(nextCapacity, chunks.back().capacity()) * 2);
    }
    auto& last = chunks.back();
    std::size_t n = std::min(len, last.capacity() - last.size());
    last.insert(last.end(), data, data + n);
    data += n;
    len -= n;
  }
}
}  // namespace

void RecvBuffer::append(const std::uint8_t* data, std::size_t len) {
  appendChunked(chunks_, nextCapacity_, data, len);
  size_ += len;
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

void SendBuffer::acknowledge(std::size_t n) {
  // Acknowledgements may still arrive for bytes a reset has dropped.
  n = std::min<std::size_t>(n, static_cast<std::size_t>(sent_ - acked_));
  acked_ += n;
  headPos_ += n;
  while (!chunks_.empty() && headPos_ >= chunks_.front().size()) {
    headPos_ -= chunks_.front().size();
    chunks_.pop_front();
  }
}

void SendBuffer::clear() {
  chunks_.clear();
  headPos_ = 0;
  acked_ = sent_ = end_;
}

}  // namespace wendrift::tunnel::quic
