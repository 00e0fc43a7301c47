/*
 * Moves packets between the socket and ngtcp2 for one connection. A datagram goes into ngtcp2 and
 * schedules a flush; the flush gathers stream data into packets, sends them in batches and sets
 * the expiry timer, which leads to the next flush. When the socket is full, batches queue up and
 * flushing pauses until it is writable again. Errors meet in onLibError, and every end shown here
 * goes through terminate, which runs once and fails whatever still waits. Apart from the set-up,
 * the ngtcp2 calls belong on the serial executor.
 */
#include "modules/tunnel/quic/connection.hpp"

#include <netinet/in.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/error.hpp"
#include "modules/tunnel/quic/callbacks.hpp"
#include "modules/tunnel/quic/close_text.hpp"
#include "modules/tunnel/quic/completion.hpp"
#include "modules/tunnel/quic/stream.hpp"
#include "modules/tunnel/quic/udp_io.hpp"

namespace wendrift::tunnel::quic {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCidLen = 18;

ngtcp2_cid randomCid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, kCidLen);
  return cid;
}

std::string endpointText(const SocketAddress& a) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &a.storage, a.len);
  ep.resize(a.len);
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The result points into p, so p has to outlive its use.
ngtcp2_path pathOf(PathAddresses& p) {
  return ngtcp2_path{{p.local.get(), p.local.len}, {p.remote.get(), p.remote.len}, nullptr};
}

}  // namespace

// timer_ is built from serial_ because the parameter has been moved from by then; this relies on
// serial_ being declared before timer_.
Connection::Connection(asio::any_io_executor serial, PathAddresses path, std::unique_ptr<TlsSession> tls,
                       std::shared_ptr<DatagramSink> sink, const QuicSettings& settings)
    : serial_(std::move(serial)),
      path_(path),
      remoteText_(endpointText(path.remote)),
      tls_(std::move(tls)),
      sink_(std::move(sink)),
      settings_(settings),
      timer_(serial_) {}

std::shared_ptr<Connection> Connection::client(asio::any_io_executor serial, PathAddresses path,
                                               std::unique_ptr<TlsSession> tls, std::shared_ptr<DatagramSink> sink,
                                               const QuicSettings& settings) {
  // If init throws, c destroys the half-built object, and the destructor skips the conn_ that is
  // still null.
  std::shared_ptr<Connection> c(new Connection(std::move(serial), path, std::move(tls), std::move(sink), settings));
  c->init(false, nullptr);
  return c;
}

std::shared_ptr<Connection> Connection::server(asio::any_io_executor serial, PathAddresses path,
                                               const ngtcp2_pkt_hd& hd, std::unique_ptr<TlsSession> tls,
                                               std::shared_ptr<DatagramSink> sink, const QuicSettings& settings) {
  std::shared_ptr<Connection> c(new Connection(std::move(serial), path, std::move(tls), std::move(sink), settings));
  c->init(true, &hd);
  return c;
}

void Connection::init(bool server, const ngtcp2_pkt_hd* hd) {
  isServer_ = server;
  ngtcp2_callbacks cb = Callbacks::table(server);

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = Callbacks::now();
  st.max_window = settings_.maxConnectionWindow;
  st.max_stream_window = settings_.maxStreamWindow;
  st.cc_algo = settings_.congestionControl;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = settings_.streamWindow;
  params.initial_max_stream_data_bidi_remote = settings_.streamWindow;
  params.initial_max_stream_data_uni = settings_.streamWindow;
  params.initial_max_data = settings_.connectionWindow;
  params.initial_max_streams_bidi = settings_.maxIncomingStreams;
  // The peer may open no unidirectional streams.
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.idleTimeout.count());

  ngtcp2_cid scid = randomCid();
  ngtcp2_path p = pathOf(path_);
  int rv;
  if (server) {
    // The server has to repeat the client's first destination ID in its transport parameters,
    // where the client checks it. The client's own source ID becomes the destination of the
    // packets sent from here.
    params.original_dcid = hd->dcid;
    rv = ngtcp2_conn_server_new(&conn_, &hd->scid, &scid, &p, hd->version, &cb, &st, &params, nullptr, this);
  } else {
    ngtcp2_cid dcid = randomCid();
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &st, &params, nullptr, this);
  }
  if (rv != 0) throw Error(fmt::format("QUIC connection: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(settings_.keepAlive.count()));
  // The TLS callbacks get from the session to the connection through connRef_. The session keeps
  // its address, so it has to be a member and not a local.
  connRef_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; };
  connRef_.user_data = this;
  gnutls_session_set_ptr(tls_->get(), &connRef_);
  gnutls_handshake_set_secret_function(tls_->get(), Callbacks::secretFunction());
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->get());
}

Connection::~Connection() {
  // Deleting the connection calls back into deleteAeadCtx, which uses protection_. It happens in
  // the destructor's body, while the members still exist.
  if (conn_) ngtcp2_conn_del(conn_);
}

std::string Connection::closeReason() const {
  std::lock_guard lk(reasonMu_);
  return closeReason_;
}

void Connection::start() { flush(); }

void Connection::onDatagram(const std::uint8_t* data, std::size_t len, std::uint8_t ecn, ngtcp2_tstamp at) {
  if (closed_) return;
  ngtcp2_path p = pathOf(path_);
  ngtcp2_pkt_info pi{};
  pi.ecn = ecn;
  // Has to be in place before the read, which decrypts through PacketProtection.
  PacketProtection::Scope protecting(protection_);
  int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, at);
  if (rv != 0) {
    onLibError(rv);
    return;
  }
  // Posted rather than run here, so that datagrams handled before the posted flush runs share it.
  scheduleFlush();
}

void Connection::scheduleFlush() {
  if (flushScheduled_ || closed_) return;
  flushScheduled_ = true;
  asio::post(serial_, [self = shared_from_this()] { self->flush(); });
}

void Connection::flush() {
  flushScheduled_ = false;
  // Comes before the early return, so a blocked socket does not hold up reads whose data has
  // arrived.
  serveDueReads();
  if (closed_ || txBlocked_) return;
  const ngtcp2_tstamp ts = Callbacks::now();
  // Room for the largest packet this end may send, not only the path's
  // current size: a path MTU probe is larger than what the path has proved.
  const std::size_t maxPkt = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  // At least one packet, whatever the sink reports. With maxPkt 1452 and a batch of 40, txbuf_
  // needs 58080 bytes.
  const std::size_t maxBatch = std::max<std::size_t>(1, std::min(sink_->maxBatch(), gsoSegmentsFor(maxPkt)));
  if (txbuf_.size() < maxPkt * maxBatch) txbuf_.resize(maxPkt * maxBatch);

  std::vector<StreamState*> candidates;
  for (auto& [id, s] : streams_)
    if (s->wantsToSend()) candidates.push_back(s.get());

  PacketProtection::Scope protecting(protection_);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // The batch being gathered: packets of one size (the last may be
  // shorter) and one ECN mark go out in one segmented send.
  std::size_t ci = 0, batched = 0, segment = 0, packets = 0;
  std::uint8_t ecn = 0;
  bool sending = true;
  auto sendBatch = [&] {
    if (packets && !transmit(txbuf_.data(), batched, segment, ecn)) sending = false;
    batched = packets = 0;
  };
  while (sending) {
    while (ci < candidates.size() && !candidates[ci]->wantsToSend()) ++ci;
    // Without a stream the id is -1, and ngtcp2 can still write acknowledgements, handshake data
    // and other control frames.
    StreamState* s = ci < candidates.size() ? candidates[ci] : nullptr;
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0, total = 0;
    // Lets ngtcp2 hold a packet open with NGTCP2_ERR_WRITE_MORE, so that data from several streams
    // can share it. The next round then has to pass the same dest, which it does because batched
    // has not moved.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool fin = false;
    if (s) {
      nvec = s->send.gather(vecs, 16, total);
      // FIN goes along only when the vectors hold all unsent bytes. If 16 vectors cover 64000 of
      // 100000 bytes, it waits for a later round.
      if (s->finQueued && total == s->send.unsent()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin = true;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    std::uint8_t* dest = txbuf_.data() + batched;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, maxPkt, &ndatalen, flags, s ? s->id : -1,
                                            vecs, nvec, ts);
    // ndatalen stays -1 when no stream data was taken; 0 is a real result, as for a bare FIN. If
    // only 1200 of 5000 offered bytes fit, the FIN did not go out either and finSent stays false.
    if (s && ndatalen >= 0) {
      s->send.markSent(static_cast<std::size_t>(ndatalen));
      if (fin && static_cast<std::size_t>(ndatalen) == total) s->finSent = true;
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && s && !s->writeError) {
        // The peer asked us to stop sending; the stack reset our side.
        s->writeError = asio::error::broken_pipe;
        dropUnsent(*s);
        s->cancel();
        serveWrite(*s);
      }
      // These concern one stream only, so the loop moves on to the next; any other error is the
      // connection's.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        ++ci;
        continue;
      }
      onLibError(static_cast<int>(nwrite));
      return;
    }
    // Nothing more to write, or congestion control or pacing forbids it for now.
    if (nwrite == 0) break;
    auto n = static_cast<std::size_t>(nwrite);
    // For packets of 1200, 1200 and 1400 bytes, the third exceeds the segment size: the first two
    // leave as one batch of 2400 and the third moves to the front of txbuf_.
    if (packets && (n > segment || pi.ecn != ecn)) {
      // A bigger packet or another mark starts a batch of its own.
      std::size_t before = batched;
      sendBatch();
      // The ranges overlap when the packet is longer than what was batched before it, hence
      // memmove. If the send above blocked, the packet is still counted below and the last
      // sendBatch queues it.
      std::memmove(txbuf_.data(), txbuf_.data() + before, n);
    }
    if (packets == 0) {
      segment = n;
      ecn = pi.ecn;
    }
    batched += n;
    ++packets;
    // Only the last segment may be short, so 1200, 1200 and 300 close the batch and go out as 2700
    // bytes with segment 1200.
    if (n < segment || packets == maxBatch) sendBatch();
  }
  sendBatch();
  // Tells ngtcp2 that this burst is over, so it can pace the next one; the expiry read in armTimer
  // depends on it.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  armTimer();
}

// False means queued, not lost: ngtcp2 already counts these packets as sent. The bytes are copied
// because txbuf_ is reused. While blocked, new batches line up behind the older ones, and only the
// first one asks for the writable notice.
bool Connection::transmit(const std::uint8_t* data, std::size_t len, std::size_t segment, std::uint8_t ecn) {
  if (!txBlocked_ && sink_->send(data, len, segment, ecn)) return true;
  txQueue_.push_back(QueuedBatch{std::vector<std::uint8_t>(data, data + len), segment, ecn});
  if (!txBlocked_) {
    txBlocked_ = true;
    sink_->waitWritable([self = shared_from_this()] { self->resumeTransmit(); });
  }
  return false;
}

void Connection::resumeTransmit() {
  if (closed_) return;
  // A batch leaves the queue only once the sink has taken it. txBlocked_ stays set until the queue
  // is empty, so a flush in between cannot overtake it.
  while (!txQueue_.empty()) {
    auto& b = txQueue_.front();
    if (!sink_->send(b.bytes.data(), b.bytes.size(), b.segment, b.ecn)) {
      sink_->waitWritable([self = shared_from_this()] { self->resumeTransmit(); });
      return;
    }
    txQueue_.pop_front();
  }
  txBlocked_ = false;
  flush();
}

void Connection::armTimer() {
  if (closed_) return;
  std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;
  // What is due already runs on the next turn, without a timer to set, and
  // leaves the timer where it is.
  if (expiry <= Callbacks::now()) {
    if (expiryPosted_) return;
    expiryPosted_ = true;
    return asio::post(serial_, [self = shared_from_this()] {
      // Cleared first, because onExpiry ends in armTimer, which may need to post again.
      self->expiryPosted_ = false;
      if (!self->closed_) self->onExpiry();
    });
  }
  // The expiry moves with nearly every packet, mostly later (the loss
  // timer follows the last packet sent). A timer already set to fire no
  // later stays: firing early only re-checks, which costs less than moving
  // the timer (a timerfd system call) each time.
  if (expiry >= timerAt_) return;
  // With the timer at 500 and an expiry of 700 this is not reached; an expiry of 300 moves the
  // timer. A wait that had already completed cannot be cancelled any more, so the handler compares
  // its own expiry with timerAt_ and ignores an outdated one.
  timerAt_ = expiry;
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([self = shared_from_this(), expiry](boost::system::error_code ec) {
    if (ec || self->closed_ || self->timerAt_ != expiry) return;
    // Reset before onExpiry, or armTimer would take the timer as still set and not start it again.
    self->timerAt_ = UINT64_MAX;
    self->onExpiry();
  });
}

void Connection::onExpiry() {
  // ngtcp2 handles only what is due; before the real expiry this does
  // nothing but let flush() set the timer again.
  int rv = ngtcp2_conn_handle_expiry(conn_, Callbacks::now());
  if (rv != 0) {
    onLibError(rv);
    return;
  }
  flush();
}

// The cases in the switch end the connection without sending anything, as the peer has closed it
// or no answer is due. What falls through is a failure on this side, and the peer is told before
// terminate shuts the sink.
void Connection::onLibError(int rv) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING:
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      terminate(describeClose(ccerr, true));
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate("timeout: no recent network activity");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate("timeout: handshake did not complete in time");
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate("connection dropped");
      return;
    default:
      break;
  }
  std::string text;
  // Checked first, because a refusing callback leaves only a general callback error in rv.
  if (!localFailure_.empty()) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, localAlert_, nullptr, 0);
    text = localFailure_;
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    text = describeLocalTlsFailure(alert, tls_->verificationFailure());
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    text = ngtcp2_strerror(rv);
  }
  sendClose(ccerr);
  terminate(text);
}

// Tried once and sent past txQueue_, since the callers go on to terminate, which clears that
// queue.
void Connection::sendClose(const ngtcp2_connection_close_error& ccerr) {
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, Callbacks::now());
  if (n > 0) sink_->send(buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n), pi.ecn);
}

void Connection::close(std::uint64_t code, std::string reason) {
  // ccerr only points at the reason's bytes, so the lambda owns the string until both uses are
  // done. If the connection has ended already, its first reason stands.
  asio::post(serial_, [self = shared_from_this(), code, reason = std::move(reason)] {
    if (self->closed_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    self->sendClose(ccerr);
    self->terminate(describeClose(ccerr, false));
  });
}

void Connection::updateKeys() {
  asio::post(serial_, [self = shared_from_this()] {
    if (self->closed_) return;
    // A refusal, such as an update before the handshake is confirmed, goes to onLibError and ends
    // the connection.
    if (int rv = ngtcp2_conn_initiate_key_update(self->conn_, Callbacks::now()); rv != 0) return self->onLibError(rv);
    self->flush();
  });
}

PacketProtection::Tally Connection::protectionTally() {
  return asio::post(serial_, asio::use_future([self = shared_from_this()] { return self->protection_.tally(); })).get();
}

void Connection::terminate(std::string reason) {
  if (closed_) return;
  // Set before anything else, so that later calls return early and the first reason is kept.
  closed_ = true;
  {
    std::lock_guard lk(reasonMu_);
    closeReason_ = reason;
  }
  // Follows the reason, so a thread that sees closed() return true also finds closeReason()
  // filled.
  closedFlag_ = true;
  timer_.cancel();
  sink_->shutdown();
  txQueue_.clear();
  auto err = std::make_exception_ptr(Error(reason));
  // The queue is emptied before the handlers are completed, and completeLater posts them, so none
  // runs inside this function.
  for (auto& w : std::exchange(handshakeWaiters_, {})) completeLater(serial_, std::move(w.handler), err);
  for (auto* q : {&acceptWaiters_, &openWaiters_})
    for (auto& w : std::exchange(*q, {})) completeLater(serial_, std::move(w.handler), err, std::shared_ptr<Stream>());
  failStreams();
}

Task<void> Connection::handshake() {
  auto self = shared_from_this();
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [self](auto h) {
        DoneHandler done(std::move(h));
        auto id = self->watchCancellation(self->handshakeWaiters_, asio::get_associated_cancellation_slot(done));
        asio::post(self->serial_, [self, id, h = std::move(done)]() mutable {
          // Tested before closed_, so a handshake that succeeded is reported as success even if
          // the connection has ended since. With neither set, the handler is parked, and terminate
          // fails it if the connection ends first.
          if (self->handshakeDone_) return completeLater(self->serial_, std::move(h), std::exception_ptr());
          if (self->closed_)
            return completeLater(self->serial_, std::move(h), std::make_exception_ptr(Error(self->closeReason())));
          self->park(self->handshakeWaiters_, std::move(h), id);
        });
      },
      asio::use_awaitable);
}

}  // namespace wendrift::tunnel::quic
