#include "base/base64.hpp"

#include <openssl/evp.h>

namespace wendrift {

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length, so large inputs go in chunks of
  // whole 3-byte groups.
  constexpr size_t kChunk = 3 * (1 << 20);
  size_t written = 0;
  for (size_t i = 0; i < bytes.size(); i += kChunk) {
    size_t n = std::min(kChunk, bytes.size() - i);
    written += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                               reinterpret_cast<const unsigned char*>(bytes.data() + i), static_cast<int>(n));
  }
  out.resize(written);
  return out;
}

}  // namespace wendrift
