#include "forwarding/body_block.hpp"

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

char* takeBlock() {
  auto& blocks = stock().blocks;
  if (blocks.empty()) return new char[kBodyBlock];
  char* b = blocks.back();
  blocks.pop_back();
  return b;
}

void giveBlock(char* block) {
  auto& blocks = stock().blocks;
  if (blocks.size() < kStockPerThread) {
    blocks.push_back(block);
    return;
  }
  delete[] block;
}

}  // namespace wendrift::forwarding
