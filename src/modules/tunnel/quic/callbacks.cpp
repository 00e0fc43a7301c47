/*
 * Builds the table of functions that ngtcp2 calls while a Connection reads or writes packets. The
 * CallbackImpl entries turn the user-data pointer back into the Connection and pass events to its
 * private handlers; the others lead to ngtcp2's crypto helpers, to PacketProtection or to the
 * random source here. GnuTLS reports new secrets through a separate function, which finds the
 * connection through the session pointer, so Connection::init has to set that pointer before the
 * handshake runs.
 */
#include "modules/tunnel/quic/callbacks.hpp"

#include <chrono>

#include <string.h>

#include <boost/asio/post.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "modules/tunnel/quic/connection.hpp"

namespace wendrift::tunnel::quic {

namespace {

Connection* self(void* userData) { return static_cast<Connection*>(userData); }

void randomBytes(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// ngtcp2 picks the length and wants the ID and its stateless reset token together. Failing either
// fails the callback, so no ID goes out with an unfilled token.
int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

}  // namespace

// Connection::armTimer turns these values back into steady_timer time points, so the clock here
// has to stay the steady one.
ngtcp2_tstamp Callbacks::now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A TLS alert number. QUIC adds 0x100 to it, and 120 is 0x78, which gives the 0x178 in the failure
// text below.
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;
constexpr std::size_t kMaxKey = 32;  // AES-256 and ChaCha20

// A friend of Connection, so these static functions can reach its private members. In each of them
// ud is the Connection that init gave to ngtcp2, and sud is the stream's StreamState or null.
struct CallbackImpl {
  static int handshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
    // Only the client checks here. The text is stored because the return code says no more than
    // that a callback failed; Connection::onLibError looks at localFailure_ first and sends
    // localAlert_ to the peer.
    if (!c->isServer_ && c->tls_->negotiatedAlpn() != kAlpn) {
      c->localAlert_ = kAlertNoApplicationProtocol;
      c->localFailure_ = "CRYPTO_ERROR 0x178 (local): no application protocol";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->onHandshakeCompleted();
    return 0;
  }
  static int recvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                            std::size_t len, void* ud, void* sud) {
    self(ud)->onStreamData(static_cast<StreamState*>(sud), id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    return 0;
  }
  static int acked(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t len, void* ud, void* sud) {
    // Without a StreamState there is no send buffer to release acknowledged bytes from.
    if (sud) self(ud)->onAcked(static_cast<StreamState*>(sud), static_cast<std::size_t>(len));
    return 0;
  }
  static int streamOpen(ngtcp2_conn*, std::int64_t id, void* ud) {
    self(ud)->onStreamOpen(id);
    return 0;
  }
  static int streamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void* sud) {
    self(ud)->onStreamClose(id, static_cast<StreamState*>(sud));
    return 0;
  }
  static int streamReset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void* ud, void* sud) {
    if (sud) self(ud)->onStreamReset(static_cast<StreamState*>(sud));
    return 0;
  }
  // GnuTLS passes only its session, so the connection comes from the ngtcp2_crypto_conn_ref stored
  // there. Either secret may be null, because the two directions can become ready in separate
  // calls.
  static int secrets(gnutls_session_t session, gnutls_record_encryption_level_t tlsLevel, const void* rxSecret,
                     const void* txSecret, std::size_t secretLen) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    ngtcp2_conn* conn = ref->get_conn(ref);
    auto* c = static_cast<Connection*>(ref->user_data);
    const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(tlsLevel);
    const bool firstRtt = level == NGTCP2_CRYPTO_LEVEL_APPLICATION;
    std::uint8_t key[kMaxKey];
    // The install call fills key only at the application level; at earlier levels it gets a null
    // pointer and key stays unset, hence the early return. So learn must follow the install.
    // explicit_bzero wipes the stack copy where the compiler could drop a plain memset.
    auto learn = [&](PacketProtection::Direction d) {
      if (!firstRtt) return;
      const ngtcp2_crypto_aead& aead = ngtcp2_conn_get_crypto_ctx(conn)->aead;
      c->protection_.learnFirstKey(aead, d, {key, ngtcp2_crypto_aead_keylen(&aead)});
      explicit_bzero(key, sizeof key);
    };
    if (rxSecret) {
      if (ngtcp2_crypto_derive_and_install_rx_key(conn, firstRtt ? key : nullptr, nullptr, nullptr, level,
                                                  static_cast<const std::uint8_t*>(rxSecret), secretLen) != 0)
        return -1;
      learn(PacketProtection::Direction::open);
    }
    if (txSecret) {
      if (ngtcp2_crypto_derive_and_install_tx_key(conn, firstRtt ? key : nullptr, nullptr, nullptr, level,
                                                  static_cast<const std::uint8_t*>(txSecret), secretLen) != 0)
        return -1;
      learn(PacketProtection::Direction::seal);
    }
    return 0;
  }
  // Derives the next generation of secrets, contexts and IVs for ngtcp2, and takes the raw keys as
  // well so that protection_ can tie each one to its new context. On failure nothing is learned.
  // The keys are wiped only after both directions have been handed over.
  static int updateKey(ngtcp2_conn* conn, std::uint8_t* rxSecret, std::uint8_t* txSecret,
                       ngtcp2_crypto_aead_ctx* rxCtx, std::uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txCtx,
                       std::uint8_t* txIv, const std::uint8_t* currentRxSecret, const std::uint8_t* currentTxSecret,
                       std::size_t secretLen, void* ud) {
    std::uint8_t rxKey[kMaxKey], txKey[kMaxKey];
    if (ngtcp2_crypto_update_key(conn, rxSecret, txSecret, rxCtx, rxKey, rxIv, txCtx, txKey, txIv, currentRxSecret,
                                 currentTxSecret, secretLen) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    const ngtcp2_crypto_aead& aead = ngtcp2_conn_get_crypto_ctx(conn)->aead;
    const std::size_t keyLen = ngtcp2_crypto_aead_keylen(&aead);
    auto& protection = self(ud)->protection_;
    protection.learnKey(aead, *rxCtx, PacketProtection::Direction::open, {rxKey, keyLen});
    protection.learnKey(aead, *txCtx, PacketProtection::Direction::seal, {txKey, keyLen});
    explicit_bzero(rxKey, sizeof rxKey);
    explicit_bzero(txKey, sizeof txKey);
    return 0;
  }
  static void deleteAeadCtx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* ud) {
    // Goes before the delete, while ctx still names a live context.
    self(ud)->protection_.forget(*ctx);
    ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, ctx, ud);
  }
  static int extendLocalStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
    auto* c = self(ud);
    // Posted because this runs inside an ngtcp2 call, which opening streams must not re-enter. The
    // shared pointer keeps the connection alive until then.
    boost::asio::post(c->serial_, [s = c->shared_from_this()] { s->retryOpeners(); });
    return 0;
  }
};

ngtcp2_callbacks Callbacks::table(bool server) {
  // Zeroed, so that callbacks not set below are null, which ngtcp2 takes as unused.
  ngtcp2_callbacks cb{};
  // Initial keys derive from the client's first destination ID: the client makes them before it
  // sends, the server when that packet arrives. Only a client can receive a Retry.
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  // ngtcp2 gives these two no user data, so Connection::onDatagram and Connection::flush open a
  // PacketProtection::Scope before the calls that lead here.
  cb.encrypt = PacketProtection::encrypt;
  cb.decrypt = PacketProtection::decrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = CallbackImpl::updateKey;
  cb.delete_crypto_aead_ctx = CallbackImpl::deleteAeadCtx;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randomBytes;
  cb.get_new_connection_id = newConnectionId;
  cb.handshake_completed = CallbackImpl::handshakeCompleted;
  cb.recv_stream_data = CallbackImpl::recvStreamData;
  cb.acked_stream_data_offset = CallbackImpl::acked;
  cb.stream_open = CallbackImpl::streamOpen;
  cb.stream_close = CallbackImpl::streamClose;
  cb.stream_reset = CallbackImpl::streamReset;
  cb.extend_max_local_streams_bidi = CallbackImpl::extendLocalStreams;
  return cb;
}

gnutls_handshake_secret_func Callbacks::secretFunction() { return CallbackImpl::secrets; }

}  // namespace wendrift::tunnel::quic
