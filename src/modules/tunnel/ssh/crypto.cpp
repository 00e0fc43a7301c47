/*
 * Runs the hashing, key agreement, signatures and packet encryption of SSH through OpenSSL's EVP
 * calls. Failures inside OpenSSL mostly become a runtime_error through check and fail, whereas a
 * bad key from the peer throws ProtocolError and a wrong signature or tag is reported as false.
 * Long-lived OpenSSL objects are members typed void*, cast back by pkey and cctx and freed in
 * destructors. AesCtr carries its key stream from call to call, so the order of calls matters;
 * AesGcm gets a nonce for each message and keeps only its key setup.
 */
#include "modules/tunnel/ssh/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace wendrift::tunnel::ssh::crypto {

namespace {

// Reports the oldest error in this thread's OpenSSL queue, so entries left over from an earlier
// failure would show up here in place of the real cause.
[[noreturn]] void fail(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  throw std::runtime_error(std::string(what) + (e ? std::string(": ") + buf : ""));
}

// EVP calls may fail with 0 or a negative number, so anything but 1 counts as failure.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

EVP_PKEY* pkey(void* p) { return static_cast<EVP_PKEY*>(p); }
EVP_CIPHER_CTX* cctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

const EVP_CIPHER* aesCipher(std::size_t keyLen, bool gcm) {
  if (keyLen == 16) return gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr();
  if (keyLen == 32) return gcm ? EVP_aes_256_gcm() : EVP_aes_256_ctr();
  throw std::invalid_argument("AES key must be 16 or 32 bytes");
}

// Both curves used here have 32-byte public keys. n goes in as the room available and comes back
// as the length written.
Bytes rawPublic(EVP_PKEY* k) {
  Bytes out(32);
  std::size_t n = out.size();
  check(EVP_PKEY_get_raw_public_key(k, out.data(), &n), "raw public key");
  out.resize(n);
  return out;
}

}  // namespace

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  if (n) check(RAND_bytes(out.data(), static_cast<int>(n)), "random bytes");
  return out;
}

Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int n = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr), "sha256");
  return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
  Bytes out(32);
  std::size_t n = out.size();
  // Returns a pointer, null on failure, so check does not fit here.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(), data.size(),
                 out.data(), out.size(), &n))
    fail("hmac");
  return out;
}

bool equalConstantTime(ByteView a, ByteView b) {
  // Only a difference in length returns early; with equal lengths the time taken does not show
  // where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

X25519::X25519() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!k) fail("x25519 keygen");
  key_ = k;
  public_ = rawPublic(k);
}

X25519::X25519(ByteView privateKey) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  if (!k) fail("x25519 key");
  key_ = k;
  public_ = rawPublic(k);
}

X25519::~X25519() { EVP_PKEY_free(pkey(key_)); }

// Failures here are put down to the peer's key and thrown as ProtocolError, not as runtime_error.
Bytes X25519::sharedSecret(ByteView peerPublic) const {
  if (peerPublic.size() != 32) throw ProtocolError("bad curve25519 public key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()), EVP_PKEY_free);
  if (!peer) throw ProtocolError("bad curve25519 public key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey(key_), nullptr),
                                                                  EVP_PKEY_CTX_free);
  Bytes out(32);
  std::size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32)
    throw ProtocolError("curve25519 key agreement failed");
  // Ors all bytes together without stopping early; the result is 0 only if the whole secret is.
  std::uint8_t acc = 0;
  for (auto b : out) acc |= b;
  if (acc == 0) throw ProtocolError("curve25519 shared secret is zero");
  return out;
}

// Keeps the seed instead of an OpenSSL handle, so the object can be copied freely; sign rebuilds
// the key on each call.
Ed25519 Ed25519::fromSeed(ByteView seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  if (!k) fail("ed25519 key");
  Ed25519 out;
  out.seed_.assign(seed.begin(), seed.end());
  out.public_ = rawPublic(k.get());
  return out;
}

Ed25519 Ed25519::generate() { return fromSeed(randomBytes(32)); }

Bytes Ed25519::sign(ByteView message) const {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!k || !md) fail("ed25519 sign");
  Bytes sig(64);
  std::size_t n = sig.size();
  // No digest is named because Ed25519 does its own hashing and takes the message in one piece.
  check(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get()), "ed25519 sign");
  check(EVP_DigestSign(md.get(), sig.data(), &n, message.data(), message.size()), "ed25519 sign");
  return sig;
}

bool Ed25519::verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!k || !md) return false;
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  bool ok = EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A failed check leaves entries in the error queue, which a later fail would report as its own.
  ERR_clear_error();
  return ok;
}

AesCtr::AesCtr(ByteView key, ByteView iv) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) fail("cipher context");
  if (iv.size() != 16) throw std::invalid_argument("AES-CTR IV must be 16 bytes");
  // Counter mode XORs with a key stream, so the encrypting setup serves for decryption too.
  check(EVP_EncryptInit_ex(cctx(ctx_), aesCipher(key.size(), false), nullptr, key.data(), iv.data()), "aes-ctr init");
}

AesCtr::~AesCtr() { EVP_CIPHER_CTX_free(cctx(ctx_)); }

// Continues the key stream where the last call stopped, even within a block: 4 bytes and then 12
// use up the same block as 16 at once. Skipping or repeating bytes garbles everything after them.
void AesCtr::apply(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  int len = 0;
  if (n) check(EVP_EncryptUpdate(cctx(ctx_), out, &len, in, static_cast<int>(n)), "aes-ctr");
}

AesGcm::AesGcm(ByteView key, Engine engine) {
  // Called only for its exception, so a bad key length is refused before an engine is chosen.
  aesCipher(key.size(), true);
  if (engine == Engine::fastest) vector_ = aead::VectorAesGcm::make(key);
  if (vector_) return;
  key_.assign(key.begin(), key.end());
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) fail("cipher context");
}

AesGcm::~AesGcm() {
  EVP_CIPHER_CTX_free(cctx(ctx_));
  OPENSSL_cleanse(key_.data(), key_.size());
}

void AesGcm::ready(bool encrypt) {
  // The initial -1 matches neither direction, so the first call always sets the key. Switching
  // between sealing and opening on one object costs a new key setup each time.
  if (direction_ == static_cast<int>(encrypt)) return;
  check(EVP_CipherInit_ex(cctx(ctx_), aesCipher(key_.size(), true), nullptr, key_.data(), nullptr, encrypt ? 1 : 0),
        "aes-gcm init");
  direction_ = encrypt ? 1 : 0;
}

void AesGcm::seal(ByteView nonce, ByteView aad, std::uint8_t* data, std::size_t n, std::uint8_t* tag) {
  const Piece whole{data, data, n};
  seal(nonce, aad, std::span(&whole, 1), tag);
}

void AesGcm::seal(ByteView nonce, ByteView aad, std::span<const Piece> pieces, std::uint8_t* tag) {
  if (vector_) return vector_->seal(nonce.data(), aad, pieces, tag);
  auto* c = cctx(ctx_);
  int len = 0;
  ready(true);
  // Cipher and key are null to keep those loaded by ready, which therefore has to run first.
  check(EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()), "aes-gcm nonce");
  // A null output marks the input as additional data: authenticated but not encrypted.
  check(EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())), "aes-gcm aad");
  for (const auto& p : pieces)
    if (p.n) check(EVP_EncryptUpdate(c, p.out, &len, p.in, static_cast<int>(p.n)), "aes-gcm");
  // GCM writes nothing here: the tag comes from the control below.
  check(EVP_EncryptFinal_ex(c, tag, &len), "aes-gcm final");
  check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag), "aes-gcm tag");
}

bool AesGcm::open(ByteView nonce, ByteView aad, std::uint8_t* data, std::size_t n, const std::uint8_t* tag) {
  if (vector_) return vector_->open(nonce.data(), aad, data, data, n, tag);
  auto* c = cctx(ctx_);
  int len = 0;
  ready(false);
  check(EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()), "aes-gcm nonce");
  check(EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())), "aes-gcm aad");
  if (n) check(EVP_DecryptUpdate(c, data, &len, data, static_cast<int>(n)), "aes-gcm");
  check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag)), "aes-gcm tag");
  // The tag is compared only here, after data has been decrypted in place, so on false the buffer
  // no longer holds the ciphertext and its contents must be dropped.
  bool ok = EVP_DecryptFinal_ex(c, data + n, &len) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace wendrift::tunnel::ssh::crypto
