/*
 * Makes passwords and hexadecimal ids from random bytes. Both paths draw through fill(), which
 * throws when the source fails, so unlike randInt there is no fallback to the clock.
 */
#include "namegen/secrets.hpp"

#include <openssl/rand.h>

#include <vector>

#include "base/error.hpp"
#include "base/strings.hpp"

namespace wendrift::namegen {

namespace {

void fill(unsigned char* buf, std::size_t len, const RandomSource& source) {
  bool ok = source ? source(buf, len) : RAND_bytes(buf, static_cast<int>(len)) == 1;
  if (!ok) throw Error("reading the system's random source failed");
}

}  // namespace

std::string password(const RandomSource& source) {
  static_assert(kPasswordAlphabet.size() == 56);
  // 224 is the largest multiple of 56 below 256; higher bytes would favour
  // the first characters.
  constexpr unsigned kLimit = 256 - 256 % kPasswordAlphabet.size();
  std::string out;
  // Refused bytes do not count towards the length. Seven of eight byte values pass, so 20
  // characters take about 23 draws on average.
  while (out.size() < kPasswordLength) {
    unsigned char b = 0;
    fill(&b, 1, source);
    if (b >= kLimit) continue;
    out.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
  }
  return out;
}

std::string randomHex(std::size_t bytes, const RandomSource& source) {
  std::vector<unsigned char> buf(bytes);
  fill(buf.data(), buf.size(), source);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

// Eight bytes give the 16 digits; the prefix is put in front unchanged.
std::string setupID(std::string_view prefix, const RandomSource& source) {
  return std::string(prefix) + randomHex(8, source);
}

}  // namespace wendrift::namegen
