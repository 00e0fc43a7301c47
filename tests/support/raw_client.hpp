#pragma once
// A blocking Unix-socket client for wire-level tests.

#include <chrono>
#include <optional>
#include <string>

namespace wendrift::testing {

class RawClient {
 public:
  explicit RawClient(const std::string& path);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void sendRaw(const std::string& bytes);
  void sendLine(const std::string& line) { sendRaw(line + "\n"); }
  // The next line without its line feed, or nullopt on time-out or close.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer closed (EOF or reset) within the timeout, reading
  // and discarding anything still sent.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void shutdownWrite();
  void close();

 private:
  int fd_ = -1;
  std::string buf_;
};

// A temporary directory removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace wendrift::testing
