// Stream side of the connection driver: opening, accepting, reads, writes,
// half-closes and the stream events of the QUIC stack.

#include <cstring>
#include <type_traits>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "modules/tunnel/quic/completion.hpp"
#include "modules/tunnel/quic/connection.hpp"
#include "modules/tunnel/quic/stream.hpp"

namespace wendrift::tunnel::quic {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using StreamSig = void(std::exception_ptr, std::shared_ptr<Stream>);

// Sig decides the argument list: a handler that expects a stream gets an empty pointer beside the
// error, while the plain signature gets the error alone.
template <class Sig>
void fail(const asio::any_io_executor& ex, asio::any_completion_handler<Sig> h, std::exception_ptr err) {
  if constexpr (std::is_same_v<Sig, StreamSig>)
    completeLater(ex, std::move(h), err, std::shared_ptr<Stream>());
  else
    completeLater(ex, std::move(h), err);
}

}  // namespace

// Hands out the id under which an operation may later park and ties cancellation to it. The id is
// drawn before the operation reaches serial_, hence the atomic counter; relaxed order is enough
// because only uniqueness matters. q must be a member of this connection: the raw pointer stays
// valid because the posted lambda holds the connection.
template <class Sig>
std::uint64_t Connection::watchCancellation(std::deque<Waiter<Sig>>& q, asio::cancellation_slot slot) {
  std::uint64_t id = nextWaiterId_.fetch_add(1, std::memory_order_relaxed);
  // Posted behind the operation itself, so it finds the waiter once parked.
  if (slot.is_connected())
    slot.assign([w = weak_from_this(), id, qp = &q](asio::cancellation_type) {
      // The slot itself holds only a weak pointer, so an armed cancellation does not keep the
      // connection alive.
      if (auto c = w.lock()) asio::post(c->serial_, [c, id, qp] { c->cancelWaiter(*qp, id); });
    });
  return id;
}

template <class Sig>
void Connection::park(std::deque<Waiter<Sig>>& q, asio::any_completion_handler<Sig> h, std::uint64_t id) {
  q.push_back(Waiter<Sig>{id, std::move(h)});
}

// Finds the waiter by id because its position shifts as others leave the queue. An id that is no
// longer queued belongs to an operation that already left it, so nothing happens and no handler
// completes twice.
template <class Sig>
void Connection::cancelWaiter(std::deque<Waiter<Sig>>& q, std::uint64_t id) {
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (it->id != id) continue;
    auto h = std::move(it->handler);
    q.erase(it);
    fail<Sig>(serial_, std::move(h), std::make_exception_ptr(Error(errors::kCanceled)));
    return;
  }
}

// The template bodies live in this source file, so another translation unit can link only against
// instantiations emitted here. This pair serves waiters that complete without a stream.
template std::uint64_t Connection::watchCancellation(std::deque<Waiter<void(std::exception_ptr)>>&,
                                                    asio::cancellation_slot);
template void Connection::park(std::deque<Waiter<void(std::exception_ptr)>>&,
                               asio::any_completion_handler<void(std::exception_ptr)>, std::uint64_t);

// The QUIC stack keeps a raw pointer to the state while streams_ holds a shared one. The map entry
// must therefore stay for as long as the stack may hand that pointer back.
std::shared_ptr<StreamState> Connection::addStream(std::int64_t id) {
  auto s = std::make_shared<StreamState>(id, settings_.sendBuffer);
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  streams_[id] = s;
  return s;
}

std::shared_ptr<Stream> Connection::wrap(const std::shared_ptr<StreamState>& s) {
  return std::make_shared<QuicStream>(shared_from_this(), s);
}

// Plain functions returning the awaitable, not coroutines: g++ 12 destroys
// temporaries of a co_await expression (the initiation's captures) twice.
Task<std::shared_ptr<Stream>> Connection::openStream() {
  auto self = shared_from_this();
  return asio::async_initiate<decltype(asio::use_awaitable), StreamSig>(
      [self](auto h) {
        StreamHandler opener(std::move(h));
        auto id = self->watchCancellation(self->openWaiters_, asio::get_associated_cancellation_slot(opener));
        asio::post(self->serial_, [self, id, h = std::move(opener)]() mutable { self->tryOpen(std::move(h), id); });
      },
      asio::use_awaitable);
}

void Connection::tryOpen(StreamHandler h, std::uint64_t waiter) {
  if (closed_) return fail<StreamSig>(serial_, std::move(h), std::make_exception_ptr(Error(closeReason())));
  // Newcomers go behind earlier waiters even if a stream has just become available, so openers are
  // served in order.
  if (!openWaiters_.empty()) return park(openWaiters_, std::move(h), waiter);
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // Blocked means the peer's stream limit is used up, which is no failure: the opener waits until
  // retryOpeners tries again.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return park(openWaiters_, std::move(h), waiter);
  if (rv != 0)
    return fail<StreamSig>(serial_, std::move(h), std::make_exception_ptr(errorf("Open stream: {}", ngtcp2_strerror(rv))));
  completeLater(serial_, std::move(h), std::exception_ptr(), wrap(addStream(id)));
}

// Serves openers from the front until the stream limit stops it. With three waiting and room for
// two, the first two get streams and the third attempt reports blocked. That waiter keeps its
// place, because its handler is moved out only after the check. Any other error fails one opener
// and the loop goes on.
void Connection::retryOpeners() {
  while (!closed_ && !openWaiters_.empty()) {
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto h = std::move(openWaiters_.front().handler);
    openWaiters_.pop_front();
    if (rv != 0)
      fail<StreamSig>(serial_, std::move(h), std::make_exception_ptr(errorf("Open stream: {}", ngtcp2_strerror(rv))));
    else
      completeLater(serial_, std::move(h), std::exception_ptr(), wrap(addStream(id)));
  }
}

// A stream that arrived earlier is handed over before closed_ is looked at. Only with nothing
// queued does the accept fail or park, and a parked accepter is then completed by onStreamOpen.
Task<std::shared_ptr<Stream>> Connection::acceptStream() {
  auto self = shared_from_this();
  return asio::async_initiate<decltype(asio::use_awaitable), StreamSig>(
      [self](auto h) {
        StreamHandler accepter(std::move(h));
        auto id = self->watchCancellation(self->acceptWaiters_, asio::get_associated_cancellation_slot(accepter));
        asio::post(self->serial_, [self, id, h = std::move(accepter)]() mutable {
          if (!self->incoming_.empty()) {
            auto s = self->incoming_.front();
            self->incoming_.pop_front();
            return completeLater(self->serial_, std::move(h), std::exception_ptr(), self->wrap(s));
          }
          if (self->closed_)
            return fail<StreamSig>(self->serial_, std::move(h), std::make_exception_ptr(Error(self->closeReason())));
          self->park(self->acceptWaiters_, std::move(h), id);
        });
      },
      asio::use_awaitable);
}

namespace {

// The read or the write waiting on a stream.
template <class Buffer>
using PendingIo = std::optional<std::pair<Buffer, IoHandler>> StreamState::*;

}  // namespace

// Parks one read or write; a cancelled operation completes with
// operation_aborted. Runs at once when called on the serial executor: completions
// are posted, so nothing here completes inside the caller.
template <class Buffer>
void Connection::parkIo(std::shared_ptr<StreamState> s, PendingIo<Buffer> which, Buffer buf, IoHandler h,
                        void (Connection::*serve)(StreamState&)) {
  asio::dispatch(serial_, [self = shared_from_this(), s, which, buf = std::move(buf), serve, h = std::move(h)]() mutable {
    auto& pending = (*s).*which;
    // One operation per direction of a stream: a second read during a pending one gets in_progress
    // and leaves the first untouched.
    if (pending) return completeLater(self->serial_, std::move(h), error_code(asio::error::in_progress), std::size_t{0});
    // The serve function works on the pending slot, so the operation goes in there first even when
    // it can finish at once.
    pending.emplace(std::move(buf), std::move(h));
    ((*self).*serve)(*s);
    // An empty slot means serve has completed the operation and taken its handler, so there is
    // nothing left to cancel.
    if (!pending) return;
    auto slot = asio::get_associated_cancellation_slot(pending->second);
    if (!slot.is_connected()) return;
    slot.assign([w = self->weak_from_this(), ws = std::weak_ptr<StreamState>(s), which](asio::cancellation_type) {
      auto c = w.lock();
      if (!c) return;
      asio::post(c->serial_, [c, ws, which] {
        auto st = ws.lock();
        // The operation may have completed between the cancellation and this posted step; its
        // handler is gone then.
        if (!st || !((*st).*which)) return;
        // Bytes already copied into the reader's buffer return to recv, since the cancelled read
        // reports zero and they would be lost. This has to come before the reset, which forgets
        // where they are.
        if constexpr (std::is_same_v<Buffer, asio::mutable_buffer>) c->unfillRead(*st);
        auto handler = std::move(((*st).*which)->second);
        ((*st).*which).reset();
        completeLater(c->serial_, std::move(handler), error_code(asio::error::operation_aborted), std::size_t{0});
      });
    });
  });
}

void Connection::streamRead(std::shared_ptr<StreamState> s, asio::mutable_buffer buf, IoHandler h) {
  // An empty read succeeds with zero bytes without taking the pending slot or looking at the
  // stream's state.
  if (buf.size() == 0) return completeLater(serial_, std::move(h), error_code(), std::size_t{0});
  parkIo<asio::mutable_buffer>(std::move(s), &StreamState::pendingRead, buf, std::move(h), &Connection::serveRead);
}

void Connection::streamWrite(std::shared_ptr<StreamState> s, WriteBuffers bufs, IoHandler h) {
  parkIo<WriteBuffers>(std::move(s), &StreamState::pendingWrite, std::move(bufs), std::move(h), &Connection::serveWrite);
}

// Completes the pending read if there is anything to report and otherwise leaves it parked. The
// order of the branches matters: received bytes come before a reset, the end or a lost connection,
// so the reader gets the data first and the error or eof on its next read. Only a shut read side
// overrides data.
void Connection::serveRead(StreamState& s) {
  if (!s.pendingRead) return;
  auto& [buf, h] = *s.pendingRead;
  error_code ec;
  std::size_t n = std::exchange(s.readFilled, 0);
  if (s.readShut) {
    giveCredit(s, n);  // the connection's window still counts them
    n = 0;
    ec = asio::error::operation_aborted;
  } else if (n || s.recv.size()) {
    // The first readFilled bytes are already in buf. With a 1000-byte buffer, 600 filled and 700
    // in recv, the read takes 400 more, n becomes 1000 and 300 stay in recv.
    n += s.recv.read(static_cast<std::uint8_t*>(buf.data()) + n, buf.size() - n);
    giveCredit(s, n);
  } else if (s.readError) {
    ec = s.readError;
  } else if (s.finReceived) {
    ec = asio::error::eof;
  } else if (s.gone || closed_) {
    ec = asio::error::connection_aborted;
  } else {
    return;
  }
  // h refers into pendingRead, so the handler has to move out before the reset destroys it.
  auto handler = std::move(h);
  s.pendingRead.reset();
  completeLater(serial_, std::move(handler), ec, n);
}

// Completes a write as soon as part of it fits, so the count may be short of what was asked.
// Errors are checked before any byte is copied, and a write that finds no room stays parked for
// onAcked to retry.
void Connection::serveWrite(StreamState& s) {
  if (!s.pendingWrite) return;
  auto& [bufs, h] = *s.pendingWrite;
  error_code ec;
  std::size_t n = 0;
  if (s.writeError) {
    ec = s.writeError;
  } else if (s.gone || closed_) {
    ec = asio::error::connection_aborted;
  } else if (s.finQueued) {
    ec = asio::error::shut_down;
  } else if (bufs.size()) {
    // All buffers go in before the flush, so they can share a packet.
    std::size_t room = sendRoom(s);
    // With room for 10 and buffers of 6 and 8 bytes, the first append takes 6 and the second is
    // offered 4; 4 is less than 8, so the loop stops and the write reports 10.
    for (const auto& b : bufs) {
      std::size_t k = s.send.append(static_cast<const std::uint8_t*>(b.data()), std::min(b.size(), room - n));
      n += k;
      if (k < b.size()) break;
    }
    // Waits for acknowledgements to free room. The stream then holds bytes
    // of its own (the floor), so its own acknowledgements wake it.
    if (n == 0) return;
    // sendBuffered_ totals the bytes held by the send buffers of the streams; onAcked and
    // dropUnsent take them off again.
    sendBuffered_ += n;
  }
  auto handler = std::move(h);
  s.pendingWrite.reset();
  if (n == 0) return completeLater(serial_, std::move(handler), ec, n);
  // The bytes wait until the writer has resumed: what it does at once, most
  // often closing the stream after an answer, leaves in the same packet.
  s.writerResuming = true;
  auto bound = asio::append(std::move(handler), ec, n);
  // dispatch runs the writer inline if its executor is the serial one. A close it makes there has
  // set finQueued before the flag falls and the flush is scheduled.
  asio::post(serial_, [self = shared_from_this(), st = s.shared_from_this(), b = std::move(bound)]() mutable {
    asio::dispatch(std::move(b));
    st->writerResuming = false;
    self->scheduleFlush();
  });
}

// Limits a stream by its own buffer and by the larger of two allowances: what is left of the
// connection's budget, or what is left of the stream's floor. With the budget used up, a floor of
// 16, 4 bytes buffered and 50 free in the buffer, the result is min(50, max(0, 12)) = 12. The
// total can thus exceed connectionSendBuffer. The comparisons keep the unsigned subtractions from
// wrapping.
std::size_t Connection::sendRoom(const StreamState& s) const {
  const std::size_t mine = s.send.buffered();
  std::size_t shared = settings_.connectionSendBuffer > sendBuffered_ ? settings_.connectionSendBuffer - sendBuffered_ : 0;
  std::size_t own = settings_.streamSendFloor > mine ? settings_.streamSendFloor - mine : 0;
  return std::min(s.send.room(), std::max(shared, own));
}

// What leaves the buffer must leave the shared total too, or the other streams would lose that
// room for good.
void Connection::dropUnsent(StreamState& s) { sendBuffered_ -= s.send.clear(); }

// Reopens the flow-control windows by n bytes once the reader has taken them, so a slow reader
// holds the peer back. A stream that is gone has no window of its own left, but its bytes still
// count against the connection's.
void Connection::giveCredit(StreamState& s, std::size_t n) {
  if (closed_ || n == 0) return;
  if (!s.gone) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  scheduleFlush();
}

// Both closes run at once when called on the serial executor, as a writer that has
// just resumed does: the end then leaves with the bytes it wrote.
void Connection::streamCloseWrite(std::shared_ptr<StreamState> s) {
  asio::dispatch(serial_, [self = shared_from_this(), s] {
    if (s->finQueued) return;
    // Set before serveWrite, so that a parked write ends with shut_down. Bytes already in the send
    // buffer are kept.
    s->finQueued = true;
    s->cancel();
    self->serveWrite(*s);
    self->scheduleFlush();
  });
}

// Shuts both directions, each guarded by its own flag, so a repeated close or one after
// streamCloseWrite does only what is left. Unlike streamCancel, it keeps the bytes already
// buffered for sending.
void Connection::streamClose(std::shared_ptr<StreamState> s) {
  asio::dispatch(serial_, [self = shared_from_this(), s] {
    if (!s->readShut) {
      s->readShut = true;
      if (!self->closed_) {
        // After finReceived the peer has nothing more to send, so it need not be told to stop.
        if (!s->gone && !s->finReceived) ngtcp2_conn_shutdown_stream_read(self->conn_, s->id, 0);
        // Unread bytes still count against the connection window.
        if (auto dropped = s->recv.clear()) ngtcp2_conn_extend_max_offset(self->conn_, dropped);
      }
      // Runs after readShut is set, so a parked read ends with operation_aborted and the bytes
      // already in its buffer are credited back.
      self->serveRead(*s);
    }
    if (!s->finQueued) {
      s->finQueued = true;
      s->cancel();
      self->serveWrite(*s);
    }
    self->scheduleFlush();
  });
}

// Aborts one direction and passes code to the QUIC stack. Being posted, it never runs inside the
// caller, unlike the two closes.
void Connection::streamCancel(std::shared_ptr<StreamState> s, bool readSide, std::uint64_t code) {
  asio::post(serial_, [self = shared_from_this(), s, readSide, code] {
    bool live = !self->closed_ && !s->gone;
    if (readSide) {
      if (s->readShut) return;
      s->readShut = true;
      if (live) ngtcp2_conn_shutdown_stream_read(self->conn_, s->id, code);
      if (auto dropped = s->recv.clear(); dropped && !self->closed_) ngtcp2_conn_extend_max_offset(self->conn_, dropped);
      self->serveRead(*s);
    } else {
      // The guard is writeError and not finQueued, so a cancel after a close still aborts the
      // write side.
      if (s->writeError) return;
      s->writeError = asio::error::operation_aborted;
      // An abort discards what was buffered; the freed bytes become room for other streams.
      self->dropUnsent(*s);
      if (live) ngtcp2_conn_shutdown_stream_write(self->conn_, s->id, code);
      s->cancel();
      self->serveWrite(*s);
    }
    self->scheduleFlush();
  });
}

void Connection::onHandshakeCompleted() {
  handshakeDone_ = true;
  // The exchange empties the list first, so each waiter completes once.
  for (auto& w : std::exchange(handshakeWaiters_, {})) completeLater(serial_, std::move(w.handler), std::exception_ptr());
}

// A new peer stream goes straight to the longest-waiting accepter, or into incoming_ if there is
// none. Unidirectional streams get no state and are not offered to accepters.
void Connection::onStreamOpen(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return;
  auto s = addStream(id);
  if (!acceptWaiters_.empty()) {
    auto h = std::move(acceptWaiters_.front().handler);
    acceptWaiters_.pop_front();
    completeLater(serial_, std::move(h), std::exception_ptr(), wrap(s));
    return;
  }
  incoming_.push_back(std::move(s));
}

void Connection::onStreamData(StreamState* s, std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
  if (!s || s->readShut) {
    // Nobody reads these bytes; hand the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return;
  }
  // Direct copying is allowed only while recv is empty; otherwise newer bytes would overtake older
  // ones.
  if (s->pendingRead && s->recv.size() == 0) {
    // No copy into the stream's buffer while its reader waits.
    auto& buf = s->pendingRead->first;
    // With a 1000-byte buffer, 600 filled and 500 arriving, 400 are copied here and the other 100
    // go to recv, which makes the read complete with 1000.
    std::size_t n = std::min(len, buf.size() - s->readFilled);
    std::memcpy(static_cast<std::uint8_t*>(buf.data()) + s->readFilled, data, n);
    s->readFilled += n;
    data += n;
    len -= n;
  }
  if (len) s->recv.append(data, len);
  if (fin) s->finReceived = true;
  if (!s->pendingRead) return;
  // A full buffer or the end completes the read at once; less completes
  // after the other packets read with this one, in one go.
  if (fin || s->recv.size() || s->readFilled == s->pendingRead->first.size()) return serveRead(*s);
  // readDue keeps a stream from being listed twice before serveDueReads runs.
  if (!s->readDue) {
    s->readDue = true;
    dueReads_.push_back(s->id);
    scheduleFlush();
  }
}

// The list holds ids and not pointers, because a stream may close before its turn; an id missing
// from streams_ is skipped.
void Connection::serveDueReads() {
  for (std::int64_t id : std::exchange(dueReads_, {})) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    it->second->readDue = false;
    serveRead(*it->second);
  }
}

// Puts directly copied bytes back at the front of recv, ahead of anything that came later. No
// credit has been given for them yet, so the windows stay right.
void Connection::unfillRead(StreamState& s) {
  if (!s.pendingRead || !s.readFilled) return;
  s.recv.prepend(static_cast<const std::uint8_t*>(s.pendingRead->first.data()), std::exchange(s.readFilled, 0));
}

// Acknowledged bytes free room in the total, but only this stream's parked write is retried.
void Connection::onAcked(StreamState* s, std::size_t n) {
  sendBuffered_ -= s->send.acknowledge(n);
  serveWrite(*s);
}

void Connection::onStreamClose(std::int64_t id, StreamState* s) {
  // A finished peer stream gives the peer the right to open one more. This comes before the null
  // check because it is due even without state.
  if (!ngtcp2_conn_is_local_stream(conn_, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  if (!s) return;
  // Set first, so that serveRead and serveWrite see it: a read still gets bytes left in recv,
  // while a parked write fails.
  s->gone = true;
  s->cancel();
  serveRead(*s);
  serveWrite(*s);
  dropUnsent(*s);
  // A peer stream that ended before it was accepted stays queued: its
  // bytes and its end are still to be read.
  streams_.erase(id);
}

void Connection::onStreamReset(StreamState* s) {
  s->readError = asio::error::connection_reset;
  // These bytes will never be read, so their share of the connection window is returned here.
  // Bytes already in a waiting reader's buffer are still delivered, and the reset shows on the
  // next read.
  if (auto dropped = s->recv.clear()) ngtcp2_conn_extend_max_offset(conn_, dropped);
  s->cancel();
  serveRead(*s);
}

// Ends the pending reads and writes when the connection is lost. An earlier writeError is kept, so
// a writer that cancelled still sees its own reason. Completions are posted, so no handler can
// change streams_ during the loop.
void Connection::failStreams() {
  for (auto& [id, s] : streams_) {
    s->gone = true;
    if (!s->writeError) s->writeError = asio::error::connection_aborted;
    s->cancel();
    serveRead(*s);
    serveWrite(*s);
    dropUnsent(*s);
  }
  streams_.clear();
  incoming_.clear();
}

}  // namespace wendrift::tunnel::quic
