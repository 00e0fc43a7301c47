#pragma once
// A captured body on its way from the data path to the store: bytes copied
// as they passed, and read blocks handed over whole instead of copied, so a
// large body leaves the loop without being copied there. The store writes
// the pieces to its file as they are, or joins a small body into one text.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrift::models {

class CapturedBody {
 public:
  using Release = void (*)(char*);

  CapturedBody() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a text is a body of one piece.
  CapturedBody(std::string text) : size_(text.size()), text_(std::move(text)) {}
  // A moved-from body is empty, as a moved-from text is.
  CapturedBody(CapturedBody&& o) noexcept
      : size_(std::exchange(o.size_, 0)), text_(std::move(o.text_)), pieces_(std::move(o.pieces_)) {
    o.text_.clear();
    o.pieces_.clear();
  }
  CapturedBody& operator=(CapturedBody&& o) noexcept {
    size_ = std::exchange(o.size_, 0);
    text_ = std::move(o.text_);
    pieces_ = std::move(o.pieces_);
    o.text_.clear();
    o.pieces_.clear();
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void reserve(std::size_t n) {
    if (pieces_.empty()) text_.reserve(n);
  }
  void append(std::string_view bytes);
  // Takes a block whose first n bytes come next; release frees it.
  void adopt(char* block, std::size_t n, Release release);

  // Calls f with each piece's bytes, in order.
  template <class F>
  void forEachPiece(F&& f) const {
    if (pieces_.empty()) {
      if (!text_.empty()) f(std::string_view(text_));
      return;
    }
    for (const auto& p : pieces_) f(p.bytes());
  }
  // The body as one text; a body of one copied piece is moved, not copied.
  std::string join() &&;
  std::string join() const&;

 private:
  struct BlockRelease {
    Release release;
    void operator()(char* block) const { release(block); }
  };
  // A handed-over block, or copied bytes.
  struct Piece {
    std::unique_ptr<char, BlockRelease> block;
    std::size_t blockBytes = 0;
    std::string copied;
    std::string_view bytes() const { return block ? std::string_view(block.get(), blockBytes) : copied; }
  };

  std::size_t size_ = 0;
  // The whole body until a block is handed over; then every piece is in
  // pieces_ and text_ stays empty.
  std::string text_;
  std::vector<Piece> pieces_;
};

}  // namespace wendrift::models
