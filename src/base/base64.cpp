/*
 * Converts bytes to padded base64 through OpenSSL, and back with a decoder of its own that accepts
 * only the canonical form. Both work on groups of 3 bytes and 4 characters; empty input gives an
 * empty result.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

namespace wendrift {

std::string base64Encode(std::string_view bytes) {
  // Rounds up to whole groups: 4 bytes make 2 groups, so 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length, so large inputs go in chunks of
  // whole 3-byte groups.
  constexpr size_t kChunk = 3 * (1 << 20);
  size_t written = 0;
  for (size_t i = 0; i < bytes.size(); i += kChunk) {
    size_t n = std::min(kChunk, bytes.size() - i);
    // Only the final chunk can be padded. The call also writes a NUL after its output, which the
    // next chunk overwrites or which falls on the string's own terminator.
    written += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                               reinterpret_cast<const unsigned char*>(bytes.data() + i), static_cast<int>(n));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned group = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding counts as zero bits: "Zg==" gives 25, 32, 0, 0, so group is 0x660000 and only
      // 0x66, "f", is written.
      int v = k >= 4 - pad ? 0 : value(text[i + k]);
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<unsigned>(v);
    }
    // Bits below the last byte must be zero, as in a strict decoder.
    if ((pad == 1 && (group & 0xff)) || (pad == 2 && (group & 0xffff))) return std::nullopt;
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

}  // namespace wendrift
