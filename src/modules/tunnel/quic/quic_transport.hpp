#pragma once
// The edge transport over one QUIC connection.

#include <memory>

#include "modules/tunnel/quic/connection.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::quic {

class QuicTransport : public Transport {
 public:
  explicit QuicTransport(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~QuicTransport() override { conn_->close(0, ""); }

  Task<std::shared_ptr<Stream>> acceptStream(const Context& ctx) override;
  // Application error code 0 with an empty reason.
  void close() override { conn_->close(0, ""); }
  void closeWithError(std::uint64_t code, const std::string& reason) override { conn_->close(code, reason); }
  // Waits while the peer's limit on open streams is reached.
  Task<std::shared_ptr<Stream>> openStream(const Context& ctx) override;
  std::string remoteAddr() const override { return conn_->remoteAddr(); }
  std::string type() const override { return "quic"; }

  const std::shared_ptr<Connection>& connection() const { return conn_; }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace wendrift::tunnel::quic
