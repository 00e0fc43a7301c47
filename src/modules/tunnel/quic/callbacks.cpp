#include "modules/tunnel/quic/callbacks.hpp"

#include <chrono>

#include <boost/asio/post.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "modules/tunnel/quic/connection.hpp"

namespace wendrift::tunnel::quic {

namespace {

Connection* self(void* userData) { return static_cast<Connection*>(userData); }

void randomBytes(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

}  // namespace

ngtcp2_tstamp Callbacks::now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

struct CallbackImpl {
  static int handshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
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
  static int extendLocalStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
    auto* c = self(ud);
    boost::asio::post(c->serial_, [s = c->shared_from_this()] { s->retryOpeners(); });
    return 0;
  }
};

ngtcp2_callbacks Callbacks::table(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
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

}  // namespace wendrift::tunnel::quic
