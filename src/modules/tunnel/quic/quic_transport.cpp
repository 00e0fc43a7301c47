#include "modules/tunnel/quic/quic_transport.hpp"

#include "base/async.hpp"

namespace wendrift::tunnel::quic {

namespace {

// Takes the context by value: the caller's may be a temporary that is gone
// by the time the lazy task first runs.
Task<std::shared_ptr<Stream>> bounded(Context ctx, Task<std::shared_ptr<Stream>> op) {
  auto s = co_await async::withContext(ctx, std::move(op));
  co_return s;
}

}  // namespace

Task<std::shared_ptr<Stream>> QuicTransport::acceptStream(const Context& ctx) {
  return bounded(ctx, conn_->acceptStream());
}

Task<std::shared_ptr<Stream>> QuicTransport::openStream(const Context& ctx) {
  return bounded(ctx, conn_->openStream());
}

}  // namespace wendrift::tunnel::quic
