#pragma once
// A body passes through here on its way: every byte is counted and the first
// `limit` bytes are kept for capture. Bodies are read by one task while a
// capture task or the final count reads the copy, hence the lock.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace wendrift::tunnel::forwarder {

class TeeBuffer {
 public:
  explicit TeeBuffer(std::int64_t limit) : limit_(limit < 0 ? 0 : limit) {}

  struct Captured {
    std::string bytes;
    bool exceeded = false;
    std::int64_t total = 0;
    // Saved when something was kept and the kept bytes stayed under the limit.
    bool saved() const { return !bytes.empty() && !exceeded; }
  };

  void pass(std::string_view bytes);
  Captured captured() const;
  std::int64_t bytesRead() const;
  bool exceeded() const;

 private:
  mutable std::mutex mu_;
  std::int64_t limit_;
  std::string buf_;
  bool exceeded_ = false;
  std::int64_t total_ = 0;
};

}  // namespace wendrift::tunnel::forwarder
