#pragma once
// Which loop a new client connection lives on.
//
// The targets run on this machine, and so mostly do the clients, so the
// proxy's loops share the cores with them. Spread thinly, every loop wakes
// for every few exchanges and each wake-up competes with a target or a
// client for a core; packed, a loop serves several connections per wake.
// So new connections go to the first half of the loops, fewest first, and
// the other half take connections only once each of those holds
// kPackedConnections.

#include <atomic>
#include <cstddef>
#include <vector>

namespace wendrift::modules::proxy {

class LoopChoice {
 public:
  static constexpr std::size_t kPackedConnections = 16;

  explicit LoopChoice(std::size_t loops);

  // A connection counted on its loop until the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : count_(o.count_), loop_(o.loop_) { o.count_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { end(); }

    std::size_t loop() const { return loop_; }
    void end();

   private:
    friend class LoopChoice;
    Lease(std::atomic<std::size_t>* count, std::size_t loop) : count_(count), loop_(loop) {}
    std::atomic<std::size_t>* count_ = nullptr;
    std::size_t loop_ = 0;
  };

  // The loop for the next connection. The listener picks it before the
  // connection arrives, since the accept makes the socket on that loop.
  // Counts change on other threads meanwhile, which only shifts where one
  // connection goes.
  std::size_t pick() const;
  // Counts an arrived connection on its loop. Leases end on any thread.
  Lease count(std::size_t loop);

  std::size_t holding(std::size_t loop) const { return counts_[loop].load(std::memory_order_relaxed); }

 private:
  std::size_t fewestAmong(std::size_t first) const;

  std::vector<std::atomic<std::size_t>> counts_;  // one per loop
};

}  // namespace wendrift::modules::proxy
