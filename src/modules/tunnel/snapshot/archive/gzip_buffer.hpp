#pragma once
// A gzip stream compressed into memory with a fixed header (no name, no
// comment, time 0, operating system 255), so equal input gives equal bytes.

#include <memory>
#include <string>
#include <string_view>

namespace wendrift::tunnel::snapshot {

class GzipBuffer {
 public:
  GzipBuffer();
  ~GzipBuffer();
  GzipBuffer(const GzipBuffer&) = delete;
  GzipBuffer& operator=(const GzipBuffer&) = delete;

  void write(std::string_view data);
  // Ends the stream; the bytes are then complete.
  void finish();
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Stream;
  std::unique_ptr<Stream> z_;
  std::string out_;
  void pump(int flush);
};

}  // namespace wendrift::tunnel::snapshot
