#pragma once
// AES-GCM on the vector AES instructions (VAES and VPCLMULQDQ with AVX-512),
// through intel-ipsec-mb. Where the CPU has them it seals about four times
// faster than OpenSSL 3.0, whose AES-GCM stops at AES-NI; elsewhere it is
// unavailable and callers keep their OpenSSL path.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace wendrift::tunnel::aead {

class VectorAesGcm {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // Whether this CPU has the instructions.
  static bool available();
  // Null where they are missing or the key is neither 16 nor 32 bytes.
  static std::unique_ptr<VectorAesGcm> make(std::span<const std::uint8_t> key);
  ~VectorAesGcm();  // wipes the key schedule
  VectorAesGcm(const VectorAesGcm&) = delete;
  VectorAesGcm& operator=(const VectorAesGcm&) = delete;

  // n bytes from in, encrypted to out (may be in).
  struct Piece {
    const std::uint8_t* in;
    std::uint8_t* out;
    std::size_t n;
  };
  // Seals the pieces as one message, in their order, and writes the tag.
  void seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::span<const Piece> pieces,
            std::uint8_t* tag);
  // Decrypts n bytes from in to out (may be in); false when the tag does
  // not match, and then out holds no plaintext.
  bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, const std::uint8_t* in, std::uint8_t* out,
            std::size_t n, const std::uint8_t* tag);

 private:
  struct Keys;  // the key schedule and the functions for its key size
  explicit VectorAesGcm(std::unique_ptr<Keys> keys);

  std::unique_ptr<Keys> keys_;
};

}  // namespace wendrift::tunnel::aead
