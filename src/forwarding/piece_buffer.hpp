#pragma once
// kBodyPiece-sized blocks, uncleared, from a small stock of the thread that
// frees them. A busy loop then neither allocates nor hands back to the
// system (with the page unmapping that stalls every thread) its 64 KiB
// blocks for every exchange.

#include <cstddef>
#include <memory>

#include "forwarding/body_copy.hpp"

namespace wendrift::forwarding {

char* takePiece();
void givePiece(char* block);

// One block for the length of a scope.
class PieceBuffer {
 public:
  PieceBuffer() : block_(takePiece()) {}
  ~PieceBuffer() { givePiece(block_); }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;

  char* data() { return block_; }
  static constexpr std::size_t size() { return kBodyPiece; }

 private:
  char* block_;
};

// Gives a container's blocks of exactly kBodyPiece bytes from the stock,
// as a flat_buffer reserved to that size asks for.
template <class T>
struct PieceAllocator {
  using value_type = T;
  PieceAllocator() = default;
  template <class U>
  PieceAllocator(const PieceAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) == kBodyPiece) return reinterpret_cast<T*>(takePiece());
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) == kBodyPiece)
      givePiece(reinterpret_cast<char*>(p));
    else
      std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const PieceAllocator<U>&) const {
    return true;
  }
};

}  // namespace wendrift::forwarding
