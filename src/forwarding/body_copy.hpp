#pragma once
// The inspector's copy of one body on its way through: every byte is
// counted and the first `limit` bytes are kept. Used by one task at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "models/captured_body.hpp"

namespace wendrift::forwarding {

// A body moves in pieces of this size, in both directions. Beast reads no
// more than a buffer's spare room (at least 512 bytes) and at most 64 KiB a
// call, so read buffers get this much room.
inline constexpr std::size_t kBodyBlock = 64 * 1024;

class BodyCopy {
 public:
  explicit BodyCopy(std::int64_t limit) : limit_(limit < 0 ? 0 : static_cast<std::size_t>(limit)) {}

  // Kept whole, a piece this large is taken in its block (adopt) rather
  // than copied; a smaller one would hold a mostly empty block.
  static constexpr std::size_t kAdoptedPiece = kBodyBlock / 2;

  // Room for a body of the announced length, as far as it will be kept; a
  // body that may come in adopted blocks gets none.
  void expect(std::uint64_t length) {
    if (length < kAdoptedPiece) kept_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, limit_)));
  }

  void add(std::string_view bytes) {
    total_ += static_cast<std::int64_t>(bytes.size());
    if (exceeded_) return;
    kept_.append(bytes.substr(0, limit_ - kept_.size()));
    // A body of exactly the limit may have been cut, so it is not saved.
    if (kept_.size() >= limit_) exceeded_ = true;
  }
  // Whether the next n bytes would be kept in a block of their own.
  bool adopts(std::size_t n) const { return !exceeded_ && n >= kAdoptedPiece && kept_.size() + n < limit_; }
  // Keeps the block whose first n bytes come next, as adopts(n) allowed.
  void adopt(char* block, std::size_t n, models::CapturedBody::Release release) {
    total_ += static_cast<std::int64_t>(n);
    kept_.adopt(block, n, release);
  }

  const models::CapturedBody& kept() const { return kept_; }
  // The kept bytes, moved out for the capture; the counts stay.
  models::CapturedBody takeKept() { return std::move(kept_); }
  std::int64_t total() const { return total_; }
  bool exceeded() const { return exceeded_; }
  // Something was kept, and it stayed under the limit.
  bool saved() const { return !kept_.empty() && !exceeded_; }

 private:
  std::size_t limit_;
  models::CapturedBody kept_;
  bool exceeded_ = false;
  std::int64_t total_ = 0;
};

}  // namespace wendrift::forwarding
