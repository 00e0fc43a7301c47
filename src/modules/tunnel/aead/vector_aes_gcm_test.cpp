/*
 * Checks the vector AES-GCM code against OpenSSL, so that a mistake shared by its own seal and
 * open cannot pass unnoticed. OpenSSL makes the expected ciphertext and tag, the parameterised
 * test seals the same message in pieces and opens OpenSSL's result, and the later tests cover
 * refused tags and key sizes. Tests that need the instructions are skipped on a CPU without them.
 */
#include "modules/tunnel/aead/vector_aes_gcm.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>
#include <vector>

namespace wendrift::tunnel::aead {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Values wrap at 256: with seed 3, index 252 holds 255 and index 253 holds 0.
  std::iota(b.begin(), b.end(), seed);
  return b;
}

// OpenSSL's AES-GCM as the independent side: ciphertext followed by the tag.
Bytes opensslSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
  Bytes out(plain.size() + VectorAesGcm::kTagSize);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nonce.data()), 1);
  // A null output pointer tells OpenSSL that these bytes are additional data, which has to go in
  // before the plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  }
  // GCM adds no padding, so this writes no bytes and the tag can take the place right after the
  // ciphertext. The tag can be read once this call has finished the message.
  EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + plain.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

struct Split {
  const char* name;
  std::size_t keySize;
  std::vector<std::size_t> pieces;  // lengths, in order
};

class VectorAesGcmTest : public testing::TestWithParam<Split> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running.
    if (!VectorAesGcm::available()) GTEST_SKIP() << "this CPU has no vector AES";
  }
};

// The packet shapes SSH and QUIC send: one piece, a header and a body, odd
// lengths that leave partial blocks between pieces, empty pieces and an
// empty message.
TEST_P(VectorAesGcmTest, SealsAndOpensAsOpenSslDoes) {
  const Split& split = GetParam();
  const Bytes key = pattern(split.keySize, 7), nonce = pattern(12, 40), aad = pattern(4, 90);
  // The typed zero makes the sum run in std::size_t instead of int.
  const std::size_t total = std::accumulate(split.pieces.begin(), split.pieces.end(), std::size_t{0});
  const Bytes plain = pattern(total, 3);
  const Bytes expected = opensslSeal(key, nonce, aad, plain);

  auto gcm = VectorAesGcm::make(key);
  ASSERT_TRUE(gcm);
  Bytes sealed(total);
  std::vector<VectorAesGcm::Piece> pieces;
  std::size_t at = 0;
  for (std::size_t n : split.pieces) {
    // Pieces lie end to end in both buffers: lengths 5 and 16379 start at offsets 0 and 5 and fill
    // 16384 bytes.
    pieces.push_back({plain.data() + at, sealed.data() + at, n});
    at += n;
  }
  std::uint8_t tag[VectorAesGcm::kTagSize];
  gcm->seal(nonce.data(), aad, pieces, tag);
  EXPECT_EQ(Bytes(sealed.begin(), sealed.end()), Bytes(expected.begin(), expected.begin() + total));
  EXPECT_EQ(Bytes(tag, tag + 16), Bytes(expected.begin() + total, expected.end()));

  // The buffer starts as OpenSSL's ciphertext and is decrypted in place.
  Bytes opened(expected.begin(), expected.begin() + total);
  ASSERT_TRUE(gcm->open(nonce.data(), aad, opened.data(), opened.data(), total, expected.data() + total));
  EXPECT_EQ(opened, plain);
}

// In partial_blocks the pieces end at 1, 16, 33, 33, 66 and 73, so block boundaries are met,
// crossed and left open, with an empty piece in between.
INSTANTIATE_TEST_SUITE_P(
    Shapes, VectorAesGcmTest,
    testing::Values(Split{"empty", 16, {}}, Split{"one_block", 16, {16}}, Split{"ssh_packet", 16, {32768}},
                    Split{"odd_single", 32, {1000003}}, Split{"header_and_body", 16, {5, 16379}},
                    Split{"partial_blocks", 32, {1, 15, 17, 0, 33, 7}}, Split{"quic_packet", 32, {1400}}),
    [](const testing::TestParamInfo<Split>& info) { return std::string(info.param.name); });

TEST(VectorAesGcm, RefusesABadTagAndLeavesNoPlaintext) {
  if (!VectorAesGcm::available()) GTEST_SKIP() << "this CPU has no vector AES";
  const Bytes key = pattern(16, 1), nonce = pattern(12, 2), aad = pattern(4, 3), plain = pattern(100, 4);
  Bytes sealed = opensslSeal(key, nonce, aad, plain);
  auto gcm = VectorAesGcm::make(key);
  for (std::size_t flip : {std::size_t{0}, plain.size()}) {  // a ciphertext byte, then a tag byte
    Bytes tampered = sealed;
    tampered[flip] ^= 1;
    // The 0xaa fill shows that the zeros expected below were written by open and were not there
    // before.
    Bytes out(plain.size(), 0xaa);
    EXPECT_FALSE(gcm->open(nonce.data(), aad, tampered.data(), out.data(), plain.size(), tampered.data() + plain.size()));
    EXPECT_EQ(out, Bytes(plain.size(), 0));
  }
  Bytes wrongAad = aad;
  wrongAad[0] ^= 1;
  Bytes out(plain.size());
  EXPECT_FALSE(gcm->open(nonce.data(), wrongAad, sealed.data(), out.data(), plain.size(), sealed.data() + plain.size()));
}

// This needs no skip, because make also returns null where the instructions are missing. A 24-byte
// key is valid for AES in general but is refused here.
TEST(VectorAesGcm, TakesOnlyAes128And256Keys) {
  for (std::size_t size : {0, 15, 24, 33}) EXPECT_FALSE(VectorAesGcm::make(pattern(size, 0))) << size;
}

}  // namespace
}  // namespace wendrift::tunnel::aead
