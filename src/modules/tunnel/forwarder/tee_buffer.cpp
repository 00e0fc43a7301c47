/*
 * Counts everything handed to pass but keeps only a prefix, and reads it all back under the same
 * lock, so captured returns bytes, flag and total of one moment.
 */
#include "modules/tunnel/forwarder/tee_buffer.hpp"

#include <algorithm>

namespace wendrift::tunnel::forwarder {

void TeeBuffer::pass(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lk(mu_);
  total_ += static_cast<std::int64_t>(bytes.size());
  if (exceeded_) return;
  // Cannot wrap, since buf_ never outgrows limit_. With limit 10 and 8 kept, 5 more bytes add 2
  // and set exceeded_.
  auto room = static_cast<std::size_t>(limit_) - buf_.size();
  buf_.append(bytes.substr(0, std::min(room, bytes.size())));
  if (static_cast<std::int64_t>(buf_.size()) >= limit_) exceeded_ = true;
}

TeeBuffer::Captured TeeBuffer::captured() const {
  std::lock_guard lk(mu_);
  return {buf_, exceeded_, total_};
}

std::int64_t TeeBuffer::bytesRead() const {
  std::lock_guard lk(mu_);
  return total_;
}

bool TeeBuffer::exceeded() const {
  std::lock_guard lk(mu_);
  return exceeded_;
}

}  // namespace wendrift::tunnel::forwarder
