/*
 * Takes the place of ngtcp2's packet encryption and decryption callbacks and moves AES-GCM work to
 * VectorAesGcm once that has matched the library. Keys are learnt per cipher context and
 * direction. The first usable packet under a key goes through both implementations, and settle
 * marks the key proved or refused. Proved keys then use the vector code alone; refused or unknown
 * ones stay with the library. The callbacks find their connection's keys through a thread-local
 * pointer, so they have to run inside a Scope.
 */
#include "modules/tunnel/quic/packet_protection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstring>

namespace wendrift::tunnel::quic {

namespace {

// The callbacks receive no pointer to the connection, so Scope leaves it here. While it is null,
// each packet takes the library's path.
thread_local PacketProtection* current = nullptr;

constexpr std::size_t kTag = aead::VectorAesGcm::kTagSize;

bool isVectorCipher(const ngtcp2_crypto_aead* aead) {
  const auto cipher = static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<std::uintptr_t>(aead->native_handle));
  return cipher == GNUTLS_CIPHER_AES_128_GCM || cipher == GNUTLS_CIPHER_AES_256_GCM;
}

// The first byte's top bit is clear on short-header (1-RTT) packets.
bool isShortHeader(const std::uint8_t* aad, std::size_t aadlen) { return aadlen > 0 && (aad[0] & 0x80) == 0; }

}  // namespace

PacketProtection::Scope::Scope(PacketProtection& protection) : previous_(current) { current = &protection; }

// Restores the earlier pointer instead of clearing it, so scopes can nest.
PacketProtection::Scope::~Scope() { current = previous_; }

// Keeps a key whose context handle is not known yet, one for each direction, until keyFor ties it
// to a context.
void PacketProtection::learnFirstKey(const ngtcp2_crypto_aead& cipher, Direction d,
                                     std::span<const std::uint8_t> key) {
  if (isVectorCipher(&cipher)) (d == Direction::seal ? firstSeal_ : firstOpen_) = aead::VectorAesGcm::make(key);
}

void PacketProtection::learnKey(const ngtcp2_crypto_aead& cipher, const ngtcp2_crypto_aead_ctx& ctx, Direction d,
                                std::span<const std::uint8_t> key) {
  // Old entries go first, even if the new cipher is unsupported, so that a reused handle cannot
  // find a stale key.
  forget(ctx);
  if (!isVectorCipher(&cipher)) return;
  if (auto gcm = aead::VectorAesGcm::make(key)) keys_.push_back({ctx.native_handle, d, std::move(gcm), State::untried});
}

void PacketProtection::forget(const ngtcp2_crypto_aead_ctx& ctx) {
  std::erase_if(keys_, [&](const Key& k) { return k.handle == ctx.native_handle; });
}

void PacketProtection::settle(Key& k, bool same) {
  k.state = same ? State::proved : State::refused;
  ++(same ? tally_.proved : tally_.refused);
}

// A refused key returns null at once and does not fall through to the first key. An unknown
// context takes the first key only for a short-header packet, and moving it out means it is bound
// just once. The result points into keys_ and is valid until that list changes.
PacketProtection::Key* PacketProtection::keyFor(const ngtcp2_crypto_aead_ctx* ctx, Direction d, bool shortHeader) {
  for (auto& k : keys_)
    if (k.handle == ctx->native_handle && k.direction == d) return k.state == State::refused ? nullptr : &k;
  if (!shortHeader) return nullptr;
  auto& first = d == Direction::seal ? firstSeal_ : firstOpen_;
  if (!first) return nullptr;
  keys_.push_back({ctx->native_handle, d, std::move(first), State::untried});
  return &keys_.back();
}

int PacketProtection::encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                              const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                              std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  Key* k = current && noncelen == aead::VectorAesGcm::kNonceSize
               ? current->keyFor(ctx, Direction::seal, isShortHeader(aad, aadlen))
               : nullptr;
  const aead::VectorAesGcm::Piece whole{plaintext, dest, plaintextlen};
  if (k && k->state == State::proved) {
    k->gcm->seal(nonce, {aad, aadlen}, std::span(&whole, 1), dest + plaintextlen);
    return 0;
  }
  // ngtcp2 may seal in place: keep the plaintext for the trial.
  std::vector<std::uint8_t> trial;
  if (k) trial.assign(plaintext, plaintext + plaintextlen);
  int rv = ngtcp2_crypto_encrypt_cb(dest, aead, ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
  if (!k || rv != 0) return rv;
  std::vector<std::uint8_t> sealed(plaintextlen + kTag);
  const aead::VectorAesGcm::Piece piece{trial.data(), sealed.data(), plaintextlen};
  k->gcm->seal(nonce, {aad, aadlen}, std::span(&piece, 1), sealed.data() + plaintextlen);
  // Compares ciphertext and tag together. dest already holds the library's output, so the packet
  // is good even if the key is refused here.
  current->settle(*k, std::memcmp(sealed.data(), dest, sealed.size()) == 0);
  return rv;
}

int PacketProtection::decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                              const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                              std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  Key* k = current && noncelen == aead::VectorAesGcm::kNonceSize && ciphertextlen >= kTag
               ? current->keyFor(ctx, Direction::open, isShortHeader(aad, aadlen))
               : nullptr;
  // Input shorter than a tag gives 0 here, where a plain subtraction would wrap.
  const std::size_t n = ciphertextlen >= kTag ? ciphertextlen - kTag : 0;
  if (k && k->state == State::proved)
    return k->gcm->open(nonce, {aad, aadlen}, ciphertext, dest, n, ciphertext + n) ? 0 : NGTCP2_ERR_DECRYPT;
  std::vector<std::uint8_t> trial;
  if (k) trial.assign(ciphertext, ciphertext + ciphertextlen);
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  // A packet the library refused proves nothing either way: the next one
  // tries again.
  if (!k || rv != 0) return rv;
  std::vector<std::uint8_t> opened(n);
  const bool ok = k->gcm->open(nonce, {aad, aadlen}, trial.data(), opened.data(), n, trial.data() + n);
  // The library has accepted this packet, so a failed open counts as a mismatch just like
  // differing plaintext.
  current->settle(*k, ok && std::memcmp(opened.data(), dest, n) == 0);
  return rv;
}

}  // namespace wendrift::tunnel::quic
