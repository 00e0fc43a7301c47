#include "modules/tunnel/quic/quic_transport.hpp"

#include "base/async.hpp"

namespace wendrift::tunnel::quic {

Task<std::shared_ptr<Stream>> QuicTransport::acceptStream(const Context& ctx) {
  return async::withContext(ctx, conn_->acceptStream());
}

Task<std::shared_ptr<Stream>> QuicTransport::openStream(const Context& ctx) {
  return async::withContext(ctx, conn_->openStream());
}

}  // namespace wendrift::tunnel::quic
