#pragma once
// The few primitives SSH needs, on OpenSSL 3 EVP: SHA-256, HMAC-SHA-256,
// X25519, Ed25519, AES-CTR and AES-GCM (on the vector AES instructions
// where the CPU has them).

#include <memory>

#include "modules/tunnel/aead/vector_aes_gcm.hpp"
#include "modules/tunnel/ssh/wire.hpp"

namespace wendrift::tunnel::ssh::crypto {

Bytes randomBytes(std::size_t n);
Bytes sha256(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);
// Constant-time comparison of two equally long buffers.
bool equalConstantTime(ByteView a, ByteView b);

// An ephemeral X25519 key pair for one key exchange.
class X25519 {
 public:
  X25519();
  // A fixed private key, for known-answer tests.
  explicit X25519(ByteView privateKey);
  ~X25519();
  X25519(const X25519&) = delete;
  X25519& operator=(const X25519&) = delete;
  const Bytes& publicKey() const { return public_; }
  // The 32-byte shared secret; throws ProtocolError on a bad or low-order
  // peer key (all-zero result).
  Bytes sharedSecret(ByteView peerPublic) const;

 private:
  void* key_;  // EVP_PKEY
  Bytes public_;
};

class Ed25519 {
 public:
  static Ed25519 generate();
  static Ed25519 fromSeed(ByteView seed32);
  const Bytes& publicKey() const { return public_; }
  Bytes sign(ByteView message) const;
  static bool verify(ByteView publicKey32, ByteView message, ByteView signature64);

 private:
  Bytes seed_;
  Bytes public_;
};

// AES in counter mode: one running key stream per direction.
class AesCtr {
 public:
  AesCtr(ByteView key, ByteView iv16);
  ~AesCtr();
  AesCtr(const AesCtr&) = delete;
  AesCtr& operator=(const AesCtr&) = delete;
  void apply(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

 private:
  void* ctx_;  // EVP_CIPHER_CTX
};

// AES-GCM with the 12-byte nonce of the packet given each call.
class AesGcm {
 public:
  enum class Engine { fastest, openssl };
  explicit AesGcm(ByteView key, Engine engine = Engine::fastest);
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;
  // Encrypts in place and writes the 16-byte tag.
  void seal(ByteView nonce, ByteView aad, std::uint8_t* data, std::size_t n, std::uint8_t* tag);
  // One stretch of a message: n bytes from in, encrypted to out (may be in).
  using Piece = aead::VectorAesGcm::Piece;
  // Seals the pieces as one message, in their order.
  void seal(ByteView nonce, ByteView aad, std::span<const Piece> pieces, std::uint8_t* tag);
  // Decrypts in place; false when the tag does not match.
  bool open(ByteView nonce, ByteView aad, std::uint8_t* data, std::size_t n, const std::uint8_t* tag);

 private:
  // Expands the key for one direction; later packets set only the nonce.
  void ready(bool encrypt);

  std::unique_ptr<aead::VectorAesGcm> vector_;  // null where OpenSSL's EVP seals
  void* ctx_ = nullptr;
  Bytes key_;
  int direction_ = -1;  // 1 sealing, 0 opening, -1 no key set yet
};

}  // namespace wendrift::tunnel::ssh::crypto
