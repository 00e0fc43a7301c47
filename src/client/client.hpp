#pragma once
// The JSON-RPC client every process but the daemon uses: blocking calls,
// with a reader thread that answers them and dispatches notifications.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace wendrift::client {

// The daemon answered with "error". Its text is "RPC error %d: %s".
struct RpcErrorDetail : ErrorDetail {
  RpcErrorDetail(std::int64_t c, std::string m, std::string d) : code(c), message(std::move(m)), data(std::move(d)) {}
  std::int64_t code;
  std::string message;
  std::string data;  // raw JSON, may be empty
};
Error rpcError(std::int64_t code, std::string message, std::string data = {});

// The machine code an RPC error carries in data.error_code, or "".
std::string errorCode(const std::exception& e);

struct ClientOptions {
  std::chrono::milliseconds dialTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds callTimeout = std::chrono::seconds(20);
  std::size_t maxLineBytes = 10 * 1024 * 1024;
};

using NotificationHandler = std::function<void(const std::string& params)>;

class Client {
 public:
  // Connects (dial time-out) and starts the reader; does not identify.
  static std::unique_ptr<Client> dial(const std::string& address, ClientOptions opts = {});
  // dial, then daemon.identify; a daemon without that method still gives a
  // usable, unidentified client.
  static std::unique_ptr<Client> dialAs(const std::string& address, const std::string& surface,
                                        ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The raw result bytes (empty when the daemon sent none). params is raw
  // JSON; none leaves "params" out.
  std::string call(const std::string& method, const std::optional<std::string>& params = std::nullopt);
  // Handlers run in registration order on the reader thread: they must not
  // wait for a call of this client.
  std::function<void()> onNotification(const std::string& method, NotificationHandler handler);
  // Dials again; handlers stay and ids continue.
  void reconnect();
  // True once the daemon ended the connection (or reading failed).
  bool connectionLost();
  // Closes and waits for the reader. Never call it from a handler.
  void close();

 private:
  struct Response {
    std::optional<std::string> result;
    std::optional<Error> error;
  };
  struct Slot {
    std::optional<Response> response;
  };
  struct Connection;

  Client(std::string address, ClientOptions opts);
  void connect(const std::string& failurePrefix);
  void readLoop(std::shared_ptr<Connection> conn);
  void dispatch(const std::string& method, const std::string& params);
  void stopReader();

  const std::string addr_;
  const ClientOptions opts_;
  std::atomic<std::int64_t> nextId_{0};
  std::atomic<std::uint64_t> nextHandleId_{0};

  std::mutex writeMu_;
  std::shared_ptr<Connection> conn_;

  std::mutex pendingMu_;
  std::condition_variable pendingCv_;
  std::map<std::int64_t, std::shared_ptr<Slot>> pending_;

  std::shared_mutex notifyMu_;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::shared_ptr<NotificationHandler>>>> handlers_;
};

}  // namespace wendrift::client
