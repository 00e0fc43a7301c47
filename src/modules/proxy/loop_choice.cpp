/*
 * Counts connections per loop with relaxed atomics; pick reads the counts, count raises one, and
 * the returned Lease lowers it once.
 */
#include "modules/proxy/loop_choice.hpp"

#include <algorithm>

namespace wendrift::modules::proxy {

LoopChoice::LoopChoice(std::size_t loops) : counts_(std::max<std::size_t>(loops, 1)) {}

LoopChoice::Lease& LoopChoice::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    end();
    count_ = o.count_;
    loop_ = o.loop_;
    o.count_ = nullptr;
  }
  return *this;
}

void LoopChoice::Lease::end() {
  if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  count_ = nullptr;
}

// Ties go to the lowest index, so empty loops fill in order.
std::size_t LoopChoice::fewestAmong(std::size_t first) const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < first; ++i)
    if (holding(i) < holding(best)) best = i;
  return best;
}

std::size_t LoopChoice::pick() const {
  // Half is rounded up: 3 loops give 2, and a single loop still gives 1.
  std::size_t loop = fewestAmong((counts_.size() + 1) / 2);
  return holding(loop) < kPackedConnections ? loop : fewestAmong(counts_.size());
}

LoopChoice::Lease LoopChoice::count(std::size_t loop) {
  counts_[loop].fetch_add(1, std::memory_order_relaxed);
  return Lease(&counts_[loop], loop);
}

}  // namespace wendrift::modules::proxy
