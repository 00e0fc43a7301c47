#pragma once
// Blocks of one size, uncleared, kept in a small stock of the thread that
// frees them. A busy thread then neither allocates its buffers anew nor
// hands them back to the system, which would fault their pages in and zero
// them again the next time, and stall every thread while it unmaps them.

#include <cstddef>
#include <vector>

namespace wendrift {

// Blocks of Size bytes; each thread keeps at most Keep freed ones.
template <std::size_t Size, std::size_t Keep>
class BlockStock {
 public:
  static constexpr std::size_t kSize = Size;

  static char* take() {
    auto& blocks = stock().blocks;
    if (blocks.empty()) return new char[Size];
    char* b = blocks.back();
    blocks.pop_back();
    return b;
  }

  static void give(char* block) {
    auto& blocks = stock().blocks;
    if (blocks.size() < Keep) {
      blocks.push_back(block);
      return;
    }
    free(block);
  }

  // Past the stock, as take() made it.
  static void free(char* block) { delete[] block; }

 private:
  struct Stock {
    std::vector<char*> blocks;
    ~Stock() {
      for (char* b : blocks) delete[] b;
    }
  };
  static Stock& stock() {
    thread_local Stock s;
    return s;
  }
};

}  // namespace wendrift
