/*
 * Wraps a dialled QUIC transport so that a test can break or delay its outgoing side while the
 * connection runs. dialFaulty() returns the wrapper, and each stream it opens is wrapped in turn,
 * with one Faults object shared by them all and by the test. Reads, closes and accepted streams
 * pass straight through. Writes are checked first for a hold and then for failure, so a switch
 * thrown mid-test affects streams that are already open.
 */
#pragma once
// A real transport with faults the tests switch on: control-stream opens
// that fail, writes that fail, and writes held until released.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "modules/tunnel/quic/dial.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::testing {

namespace asio = boost::asio;

// Faults the tests switch on in the real transport below.
struct Faults {
  std::atomic<int> openFailures{0};     // control-stream opens that fail
  std::atomic<bool> failWrites{false};  // control-stream writes fail, reads go on

  // While held, control-stream writes wait; release() lets them go on.
  void hold() {
    std::lock_guard lk(mu);
    holding = true;
  }
  // Lets a test wait until a write has really been caught before it acts.
  std::size_t held() const {
    std::lock_guard lk(mu);
    return parked.size();
  }
  // Takes the list under the lock but starts the writes outside it, so a handler that leads to
  // another write can enter park() without deadlock. The writes go to the inner stream directly,
  // so failWrites does not touch them.
  void release() {
    std::vector<Parked> go;
    {
      std::lock_guard lk(mu);
      holding = false;
      go.swap(parked);
    }
    for (auto& w : go) w.stream->asyncWriteSome(std::move(w.bufs), std::move(w.handler));
  }
  // Keeps the write for release() while holding; false when it should go on now.
  bool park(const std::shared_ptr<Stream>& stream, WriteBuffers& bufs, IoHandler& handler) {
    // The check and the push share one lock, so no write can be parked after release() has emptied
    // the list. The arguments are moved from only when parked; on false the caller still owns them
    // intact.
    std::lock_guard lk(mu);
    if (!holding) return false;
    parked.push_back(Parked{stream, std::move(bufs), std::move(handler)});
    return true;
  }

  struct Parked {
    // The inner stream, kept alive until release() even if its wrapper is gone.
    std::shared_ptr<Stream> stream;
    WriteBuffers bufs;
    IoHandler handler;
  };
  mutable std::mutex mu;
  bool holding = false;
  std::vector<Parked> parked;
};

class FaultyStream : public Stream {
 public:
  FaultyStream(std::shared_ptr<Stream> inner, std::shared_ptr<Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  void close() override { inner_->close(); }
  void closeWrite() override { inner_->closeWrite(); }
  Context context() const override { return inner_->context(); }
  std::uint64_t streamId() const override { return inner_->streamId(); }
  asio::any_io_executor executor() const override { return inner_->executor(); }
  void asyncReadSome(asio::mutable_buffer buf, IoHandler handler) override {
    inner_->asyncReadSome(buf, std::move(handler));
  }
  void asyncWriteSome(WriteBuffers bufs, IoHandler handler) override {
    if (faults_->park(inner_, bufs, handler)) return;
    if (!faults_->failWrites) return inner_->asyncWriteSome(std::move(bufs), std::move(handler));
    // Posted, not called in place, because an asynchronous operation must not run its handler
    // inside the call that starts it. It reports zero bytes written.
    asio::post(inner_->executor(),
               [h = std::move(handler)]() mutable { std::move(h)(asio::error::connection_reset, 0); });
  }

 private:
  std::shared_ptr<Stream> inner_;
  std::shared_ptr<Faults> faults_;
};

class FaultyTransport : public Transport {
 public:
  FaultyTransport(std::shared_ptr<Transport> inner, std::shared_ptr<Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  Task<std::shared_ptr<Stream>> acceptStream(const Context& ctx) override { return inner_->acceptStream(ctx); }
  void close() override { inner_->close(); }
  void closeWithError(std::uint64_t code, const std::string& reason) override { inner_->closeWithError(code, reason); }
  // Passes copies to a static coroutine, so the coroutine depends neither on the caller's ctx
  // reference nor on this wrapper staying alive.
  Task<std::shared_ptr<Stream>> openStream(const Context& ctx) override { return open(ctx, inner_, faults_); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  std::string type() const override { return inner_->type(); }

 private:
  static Task<std::shared_ptr<Stream>> open(Context ctx, std::shared_ptr<Transport> inner,
                                            std::shared_ptr<Faults> faults) {
    // fetch_sub returns the value before the subtraction: with 2 stored, two opens fail and the
    // third goes on. The counter then keeps falling below zero, so store a fresh count instead of
    // adding to it.
    if (faults->openFailures.fetch_sub(1) > 0) throw Error("stream refused");
    auto s = co_await inner->openStream(ctx);
    std::shared_ptr<Stream> out = std::make_shared<FaultyStream>(s, faults);
    co_return out;
  }
  std::shared_ptr<Transport> inner_;
  std::shared_ptr<Faults> faults_;
};

// Has the dialler's arguments plus the faults, so a test can bind it in a lambda as its QUIC
// dialer. A failed dial throws through unchanged.
inline Task<std::shared_ptr<Transport>> dialFaulty(Context ctx, std::string address, std::string key, bool dev,
                                            std::shared_ptr<Faults> faults) {
  auto t = co_await quic::dialQuic(ctx, address, key, dev);
  std::shared_ptr<Transport> out = std::make_shared<FaultyTransport>(t, faults);
  co_return out;
}

}  // namespace wendrift::tunnel::testing
