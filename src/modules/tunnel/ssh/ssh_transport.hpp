#pragma once
// The SSH transport of an edge: every stream is a "tunnel-stream" channel,
// opened by either side and numbered 1, 2, 3, ... across both directions.

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/context.hpp"
#include "modules/tunnel/ssh/connection.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::ssh {

inline constexpr Sentinel kTransportClosed{"SSH transport closed"};
inline constexpr const char* kStreamChannelType = "tunnel-stream";
inline constexpr std::size_t kAcceptQueueDepth = 64;

class SshTransport final : public Transport, public std::enable_shared_from_this<SshTransport> {
 public:
  // Starts the router over an authenticated connection.
  static std::shared_ptr<SshTransport> create(std::shared_ptr<Connection> conn);
  // A transport dropped without close() closes its connection all the same.
  ~SshTransport() override;

  Task<std::shared_ptr<Stream>> acceptStream(const Context& ctx) override;
  void close() override;
  void closeWithError(std::uint64_t code, const std::string& reason) override;
  Task<std::shared_ptr<Stream>> openStream(const Context& ctx) override;
  std::string remoteAddr() const override { return addr_; }
  std::string type() const override { return "ssh"; }
  // Ends when the SSH connection ends or close() is called.
  Context context() const { return ctx_; }
  const std::shared_ptr<Connection>& connection() const { return conn_; }

 private:
  explicit SshTransport(std::shared_ptr<Connection> conn);
  // Holds the transport only while it hands a stream over, so that the
  // transport's owners alone decide how long it lives.
  static Task<void> routeChannels(std::weak_ptr<SshTransport> weak, std::shared_ptr<Connection> conn);

  using Queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Stream>)>;

  std::shared_ptr<Connection> conn_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<std::uint64_t> streamSeq_{0};
  std::once_flag closeOnce_;
  std::string addr_;
  Queue accepted_;
};

}  // namespace wendrift::tunnel::ssh
