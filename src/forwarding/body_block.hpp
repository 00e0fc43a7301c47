#pragma once
// kBodyBlock-sized blocks, uncleared, from a small stock of the thread that
// frees them. A busy loop then neither allocates nor hands back to the
// system (with the page unmapping that stalls every thread) its 64 KiB
// blocks for every exchange.

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "forwarding/body_copy.hpp"

namespace wendrift::forwarding {

char* takeBlock();
void giveBlock(char* block);
// For a block that ends on another thread, one that reads no bodies: kept
// there, it would only sit in that thread's stock.
void freeBlock(char* block);

// One block for the length of a scope.
class BodyBlock {
 public:
  BodyBlock() : block_(takeBlock()) {}
  ~BodyBlock() { giveBlock(block_); }
  BodyBlock(const BodyBlock&) = delete;
  BodyBlock& operator=(const BodyBlock&) = delete;

  char* data() { return block_; }
  static constexpr std::size_t size() { return kBodyBlock; }
  // The block as it is, for its new owner to give back; this one goes on
  // with a fresh block.
  char* handOver() { return std::exchange(block_, takeBlock()); }

 private:
  char* block_;
};

// Passes the block's first n bytes to copy, handing the block itself over
// where the copy keeps them whole in one.
inline void keepPiece(BodyCopy& copy, BodyBlock& block, std::size_t n) {
  if (copy.adopts(n))
    copy.adopt(block.handOver(), n, freeBlock);
  else
    copy.add(std::string_view(block.data(), n));
}

// Gives a container's blocks of exactly kBodyBlock bytes from the stock,
// as a flat_buffer reserved to that size asks for.
template <class T>
struct BodyBlockAllocator {
  using value_type = T;
  BodyBlockAllocator() = default;
  template <class U>
  BodyBlockAllocator(const BodyBlockAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) == kBodyBlock) return reinterpret_cast<T*>(takeBlock());
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) == kBodyBlock)
      giveBlock(reinterpret_cast<char*>(p));
    else
      std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const BodyBlockAllocator<U>&) const {
    return true;
  }
};

}  // namespace wendrift::forwarding
