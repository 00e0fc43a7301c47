#pragma once
// A scripted daemon on a Unix socket. Each request line goes to the script,
// which may answer at once, later, out of order, or not at all, and may push
// notifications or raw bytes at any time.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

namespace wendrift::fakes {

class FakeDaemon {
 public:
  class Conn {
   public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn();
    void sendRaw(const std::string& bytes);
    void sendLine(const std::string& line) { sendRaw(line + "\n"); }
    // {"jsonrpc":"2.0","id":<id>,"result":<resultJson>}
    void reply(const std::string& rawId, const std::string& resultJson);
    void replyError(const std::string& rawId, int code, const std::string& message, const std::string& dataJson = "");
    void notify(const std::string& method, const std::string& paramsJson = "");
    void close();
    int fd() const { return fd_; }

   private:
    std::mutex mu_;
    int fd_;
  };

  // (connection, parsed request, its raw "id" text or "" when absent)
  using Script = std::function<void(const std::shared_ptr<Conn>&, const boost::json::object&, const std::string&)>;

  FakeDaemon(std::string path, Script script);
  ~FakeDaemon();

  const std::string& path() const { return path_; }
  std::vector<std::string> receivedLines() const;
  int connectionCount() const { return connections_; }
  // Closes every connection (not the listener).
  void closeAll();

 private:
  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn);

  std::string path_;
  Script script_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace wendrift::fakes
