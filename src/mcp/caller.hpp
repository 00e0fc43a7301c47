#pragma once
// What every tool handler needs of the daemon: calls and notifications.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/client.hpp"

namespace wendrift::mcp {

class DaemonCaller {
 public:
  virtual ~DaemonCaller() = default;
  // The raw JSON result; params is raw JSON, none leaves them out.
  virtual std::string call(const std::string& method, const std::optional<std::string>& params = std::nullopt) = 0;
  // Answers the function that removes the handler again.
  virtual std::function<void()> onNotification(const std::string& method, client::NotificationHandler handler) = 0;
};

// The daemon client seen as a caller.
class ClientCaller : public DaemonCaller {
 public:
  explicit ClientCaller(std::unique_ptr<client::Client> c) : client_(std::move(c)) {}
  std::string call(const std::string& method, const std::optional<std::string>& params) override {
    return client_->call(method, params);
  }
  std::function<void()> onNotification(const std::string& method, client::NotificationHandler handler) override {
    return client_->onNotification(method, std::move(handler));
  }
  void close() { client_->close(); }

 private:
  std::unique_ptr<client::Client> client_;
};

}  // namespace wendrift::mcp
