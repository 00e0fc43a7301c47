#pragma once
// The bounded tail of a build's output: at most 50 complete lines within
// 4096 bytes (one byte each for the newline), plus at most the last 4096
// bytes of the line not yet ended.

#include <deque>
#include <string>
#include <string_view>

namespace wendrift::tunnel::snapshot {

class LogTail {
 public:
  static constexpr std::size_t kMaxLines = 50;
  static constexpr std::size_t kMaxBytes = 4096;

  // Takes every byte; never fails.
  void write(std::string_view bytes);
  std::string str() const;

 private:
  std::deque<std::string> lines_;
  std::string cur_;
  void trim();
};

}  // namespace wendrift::tunnel::snapshot
