/*
 * Holds a body as one growing text until a block is adopted, then as an ordered list of pieces,
 * with size_ counting the bytes of both forms.
 */
#include "models/captured_body.hpp"

#include <utility>

namespace wendrift::models {

void CapturedBody::append(std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  // With "ab" in text_, appending "c" gives "abc" and no piece is made.
  if (pieces_.empty()) {
    text_.append(bytes);
  } else if (pieces_.back().block) {
    pieces_.push_back(Piece{{}, 0, std::string(bytes)});
  } else {
    pieces_.back().copied.append(bytes);
  }
}

void CapturedBody::adopt(char* block, std::size_t n, Release release) {
  // Text copied earlier becomes the first piece, so it stays ahead of the block.
  if (pieces_.empty() && !text_.empty()) pieces_.push_back(Piece{{}, 0, std::move(text_)});
  text_.clear();
  pieces_.push_back(Piece{std::unique_ptr<char, BlockRelease>(block, BlockRelease{release}), n, {}});
  size_ += n;
}

std::string CapturedBody::join() && {
  if (pieces_.empty()) return std::move(text_);
  if (pieces_.size() == 1 && !pieces_.front().block) return std::move(pieces_.front().copied);
  return std::as_const(*this).join();
}

std::string CapturedBody::join() const& {
  std::string out;
  out.reserve(size_);
  forEachPiece([&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace wendrift::models
