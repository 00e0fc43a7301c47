#pragma once
// One read kept posted on a kept-alive client's connection, from the moment
// its request went to the target until its next request arrives.
//
// While the target works, it notices a client that leaves (a FIN, a reset,
// a TLS close_notify) and closes the target connection, which ends the wait
// for the answer. Once the answer's head is in, the same read goes on as
// the wait for the next request, so nothing is cancelled in between: a
// cancelled read completes through a post, which the loop runs only after
// one more poll of the reactor, once per request.
//
// What the read brings lands in a buffer of its own and is appended to the
// connection's buffer when taken. Nothing else may read the stream while
// the read is posted: stop() ends it first.

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "forwarding/target_pool.hpp"

namespace wendrift::modules::proxy {

template <class Stream>
class ClientWatch {
 public:
  // Room for a usual request head; a longer one is read on by the next
  // read of the stream.
  static constexpr std::size_t kRoom = 4096;

  explicit ClientWatch(std::shared_ptr<Stream> stream)
      : stream_(std::move(stream)), state_(std::make_shared<State>()) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // The target works on a request: a client that leaves meanwhile closes
  // target. Posts the read unless it is posted or holds bytes not taken.
  void watch(forwarding::TargetConnection& target) {
    State& s = *state_;
    s.gone = false;
    if (s.ended) return;
    s.target = &target;
    if (s.posted) return;
    s.posted = true;
    stream_->async_read_some(boost::asio::buffer(s.bytes, kRoom),
                             [s = state_, keep = stream_](const boost::system::error_code& ec, std::size_t n) {
                               s->posted = false;
                               s->ended = true;
                               s->ec = ec;
                               s->got = n;
                               if (s->target && ec) {
                                 s->gone = true;
                                 s->target->close();
                               }
                               // Bytes end the watch too: they start the client's next request.
                               s->target = nullptr;
                               if (s->waiter) {
                                 auto resume = std::move(*s->waiter);
                                 s->waiter.reset();
                                 std::move(resume)();
                               }
                             });
  }

  // The target's answer (or its failure) came; the read stays posted.
  // Whether the client left while the target worked.
  bool unwatch() {
    state_->target = nullptr;
    return state_->gone;
  }

  bool posted() const { return state_->posted; }
  // A read is posted, or ended with a result not yet taken.
  bool pending() const { return state_->posted || state_->ended; }

  // Completes once the posted read ends; a closed or cancelled socket ends
  // it too. Only while a read is posted.
  template <class Token>
  auto asyncEnd(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [s = state_](auto handler) { s->waiter.emplace(std::move(handler)); },
        token);
  }

  // Appends what the ended read brought to buf; the read's failure when it
  // brought nothing. A stream's failure comes again with its next read.
  boost::system::error_code takeInto(boost::beast::flat_buffer& buf) {
    State& s = *state_;
    boost::system::error_code ec = s.got ? boost::system::error_code() : s.ec;
    if (s.got) {
      std::memcpy(buf.prepare(s.got).data(), s.bytes, s.got);
      buf.commit(s.got);
    }
    s.ended = false;
    s.got = 0;
    s.ec = {};
    return ec;
  }

  // Ends a posted read at once, before the stream is read otherwise, and
  // appends what it brought after what buf holds.
  boost::asio::awaitable<void> stop(boost::beast::flat_buffer& buf) {
    if (state_->posted) {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(*stream_).cancel(ignored);
      co_await asyncEnd(boost::asio::use_awaitable);
    }
    if (state_->ended) takeInto(buf);
  }

 private:
  struct State {
    bool posted = false;
    bool ended = false;  // with got and ec not taken yet
    bool gone = false;
    boost::system::error_code ec;
    std::size_t got = 0;
    forwarding::TargetConnection* target = nullptr;  // while the target works
    std::optional<boost::asio::any_completion_handler<void()>> waiter;
    char bytes[kRoom];
  };

  std::shared_ptr<Stream> stream_;
  std::shared_ptr<State> state_;
};

}  // namespace wendrift::modules::proxy
