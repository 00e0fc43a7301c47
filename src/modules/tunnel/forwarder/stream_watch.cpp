/*
 * Turns the end of a stream's context into closes on the exchange's executor: the context's hook
 * posts end(), which marks the state abandoned and closes the target, if one is set, and the
 * stream, once.
 */
#include "modules/tunnel/forwarder/stream_watch.hpp"

#include <boost/asio/post.hpp>

#include "forwarding/target_pool.hpp"

namespace wendrift::tunnel::forwarder {

struct StreamWatch::State {
  boost::asio::any_io_executor ex;
  std::shared_ptr<Stream> stream;
  forwarding::TargetConnection* target = nullptr;
  bool abandoned = false;
  bool detached = false;

  void end() {
    if (detached || abandoned) return;
    abandoned = true;
    if (target) target->close();
    stream->close();
  }
};

StreamWatch::StreamWatch(std::shared_ptr<Stream> stream, boost::asio::any_io_executor ex)
    : state_(std::make_shared<State>()) {
  state_->ex = std::move(ex);
  state_->stream = std::move(stream);
  Context ctx = state_->stream->context();
  if (ctx.done()) {
    state_->end();
    return;
  }
  // Runs under the context's lock, on whichever thread ended it.
  hook_ = ctx.onCancel([weak = std::weak_ptr<State>(state_)] {
    if (auto s = weak.lock()) boost::asio::post(s->ex, [s] { s->end(); });
  });
}

// A posted end() may still be queued and keeps the state alive; detached makes it do nothing, so
// it cannot touch a target since freed or pooled.
StreamWatch::~StreamWatch() { state_->detached = true; }

void StreamWatch::watchTarget(forwarding::TargetConnection* conn) { state_->target = conn; }

bool StreamWatch::abandoned() const { return state_->abandoned; }

}  // namespace wendrift::tunnel::forwarder
