#include "forwarding/body_block.hpp"

#include "base/block_stock.hpp"

namespace wendrift::forwarding {

namespace {
// Enough for the exchanges one loop runs at a time in the common case;
// beyond it blocks are freed.
using Stock = BlockStock<kBodyBlock, 16>;
}  // namespace

char* takeBlock() { return Stock::take(); }

void giveBlock(char* block) { Stock::give(block); }

void freeBlock(char* block) { Stock::free(block); }

}  // namespace wendrift::forwarding
