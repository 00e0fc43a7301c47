#include "forwarding/piece_buffer.hpp"

#include <vector>

namespace wendrift::forwarding {

namespace {

// Enough for the exchanges one loop runs at a time in the common case;
// beyond it blocks are freed.
constexpr std::size_t kStockPerThread = 16;

struct Stock {
  std::vector<char*> blocks;
  ~Stock() {
    for (char* b : blocks) delete[] b;
  }
};

Stock& stock() {
  thread_local Stock s;
  return s;
}

}  // namespace

char* takePiece() {
  auto& blocks = stock().blocks;
  if (blocks.empty()) return new char[kBodyPiece];
  char* b = blocks.back();
  blocks.pop_back();
  return b;
}

void givePiece(char* block) {
  auto& blocks = stock().blocks;
  if (blocks.size() < kStockPerThread) {
    blocks.push_back(block);
    return;
  }
  delete[] block;
}

}  // namespace wendrift::forwarding
