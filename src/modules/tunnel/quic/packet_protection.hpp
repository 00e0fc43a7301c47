#pragma once
// Sealing and opening of a connection's 1-RTT packets on the vector AES
// instructions where the CPU has them; every other packet, and every packet
// elsewhere, goes through the TLS library as ngtcp2's crypto helpers do.
//
// ngtcp2's encrypt and decrypt callbacks carry no connection, so a
// connection names itself (Scope) around the library calls that read or
// write its packets. Keys are learnt where they are derived: the first
// 1-RTT keys from the TLS secrets, later ones at each key update. A key
// seals through the vector code only after its first packet came out the
// same both ways; until then, and if it did not, the library does the work.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "modules/tunnel/aead/vector_aes_gcm.hpp"

namespace wendrift::tunnel::quic {

class PacketProtection {
 public:
  enum class Direction { seal, open };

  // While alive, this thread's packet callbacks act for `protection`.
  class Scope {
   public:
    explicit Scope(PacketProtection& protection);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PacketProtection* previous_;
  };

  // The first 1-RTT key of a direction; it belongs to the first library
  // context that seals or opens a short-header packet that way.
  void learnFirstKey(const ngtcp2_crypto_aead& aead, Direction d, std::span<const std::uint8_t> key);
  // A key update's key and the library context made with it.
  void learnKey(const ngtcp2_crypto_aead& aead, const ngtcp2_crypto_aead_ctx& ctx, Direction d,
                std::span<const std::uint8_t> key);
  // The library frees the context.
  void forget(const ngtcp2_crypto_aead_ctx& ctx);

  // ngtcp2's callbacks, for the connection in scope.
  static int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                     const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);
  static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                     const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);

  // Keys that proved themselves on the vector code, and keys it got wrong.
  struct Tally {
    std::size_t proved = 0, refused = 0;
  };
  Tally tally() const { return tally_; }

 private:
  enum class State { untried, proved, refused };
  struct Key {
    const void* handle;  // the library context's
    Direction direction;
    std::unique_ptr<aead::VectorAesGcm> gcm;
    State state;
  };
  // The key for ctx's packets in direction d, or null where the library
  // must do the work. A short-header packet may claim the first key.
  Key* keyFor(const ngtcp2_crypto_aead_ctx* ctx, Direction d, bool shortHeader);

  void settle(Key& k, bool same);

  std::vector<Key> keys_;
  std::unique_ptr<aead::VectorAesGcm> firstSeal_, firstOpen_;
  Tally tally_;
};

}  // namespace wendrift::tunnel::quic
