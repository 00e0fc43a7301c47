/*
 * Seals and opens AES-GCM messages through function pointers taken from one library manager shared
 * by the process. The key is expanded once when an object is made, with the pointers for its size
 * chosen at the same time. After that both directions read the same key schedule and keep their
 * working context on the stack, so calls on one object share nothing they write.
 */
#include "modules/tunnel/aead/vector_aes_gcm.hpp"

#include <intel-ipsec-mb.h>
#include <string.h>

namespace wendrift::tunnel::aead {

namespace {

// The library's table of functions for this CPU, or null. Filled once and
// only read afterwards, so every thread may call through it.
IMB_MGR* vectorTable() {
  static IMB_MGR* const table = [] () -> IMB_MGR* {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (!m) return nullptr;
    constexpr std::uint64_t kNeeded = IMB_CPUFLAGS_AVX512_T2;
    // The constant can cover several feature bits, so the whole mask is compared; a plain nonzero
    // test would accept a CPU with just some of them.
    if ((m->features & kNeeded) != kNeeded) {
      free_mb_mgr(m);
      return nullptr;
    }
    init_mb_mgr_avx512(m);
    if (imb_get_errno(m) != 0) {
      free_mb_mgr(m);
      return nullptr;
    }
    return m;
  }();
  return table;
}

bool sameTag(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint8_t diff = 0;
  // The loop runs over all 16 bytes with no early exit, so its time does not tell where the first
  // difference lies.
  for (std::size_t i = 0; i < VectorAesGcm::kTagSize; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

struct VectorAesGcm::Keys {
  struct Functions {
    aes_gcm_pre_t expand;
    aes_gcm_enc_dec_t seal, open;
    aes_gcm_init_t start;
    aes_gcm_enc_dec_update_t sealMore;
    aes_gcm_enc_dec_finalize_t finishSeal;
  };
  alignas(64) gcm_key_data data;
  Functions fn;
};

bool VectorAesGcm::available() { return vectorTable() != nullptr; }

std::unique_ptr<VectorAesGcm> VectorAesGcm::make(std::span<const std::uint8_t> key) {
  IMB_MGR* m = vectorTable();
  if (!m || (key.size() != 16 && key.size() != 32)) return nullptr;
  auto keys = std::make_unique<Keys>();
  keys->fn = key.size() == 32 ? Keys::Functions{m->gcm256_pre, m->gcm256_enc, m->gcm256_dec, m->gcm256_init,
                                                m->gcm256_enc_update, m->gcm256_enc_finalize}
                              : Keys::Functions{m->gcm128_pre, m->gcm128_enc, m->gcm128_dec, m->gcm128_init,
                                                m->gcm128_enc_update, m->gcm128_enc_finalize};
  // The schedule is filled in place on the heap, and moving the pointer into the object leaves it
  // at its aligned address.
  keys->fn.expand(key.data(), &keys->data);
  return std::unique_ptr<VectorAesGcm>(new VectorAesGcm(std::move(keys)));
}

VectorAesGcm::VectorAesGcm(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}

// A plain memset before the memory is freed could be optimised away; explicit_bzero is not.
VectorAesGcm::~VectorAesGcm() { explicit_bzero(&keys_->data, sizeof keys_->data); }

// The nonce is kNonceSize bytes and must not repeat under one key, or GCM loses both secrecy and
// authenticity.
void VectorAesGcm::seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::span<const Piece> pieces,
                        std::uint8_t* tag) {
  const Keys& k = *keys_;
  gcm_context_data ctx;
  if (pieces.size() == 1) {
    const Piece& p = pieces[0];
    k.fn.seal(&k.data, &ctx, p.out, p.in, p.n, nonce, aad.data(), aad.size(), tag, kTagSize);
    return;
  }
  // Several pieces share one context, so a piece may end inside a block. With no pieces at all the
  // tag covers the additional data alone.
  k.fn.start(&k.data, &ctx, nonce, aad.data(), aad.size());
  for (const Piece& p : pieces)
    if (p.n) k.fn.sealMore(&k.data, &ctx, p.out, p.in, p.n);
  k.fn.finishSeal(&k.data, &ctx, tag, kTagSize);
}

bool VectorAesGcm::open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, const std::uint8_t* in,
                        std::uint8_t* out, std::size_t n, const std::uint8_t* tag) {
  const Keys& k = *keys_;
  gcm_context_data ctx;
  std::uint8_t computed[kTagSize];
  k.fn.open(&k.data, &ctx, out, in, n, nonce, aad.data(), aad.size(), computed, kTagSize);
  if (sameTag(computed, tag)) return true;
  // The plaintext was written before the tag could be compared, so it is wiped here. When out is
  // in, the ciphertext is gone too.
  explicit_bzero(out, n);
  return false;
}

}  // namespace wendrift::tunnel::aead
