/*
 * Picks an adjective and a noun by drawing an index into each fixed list. The draw takes bytes
 * from the caller's source, or from OpenSSL when none is given, and falls back to the clock, so a
 * failing source does not stop a name from being made.
 */
#include "namegen/namegen.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <limits>

namespace wendrift::namegen {

// Keep exactly 40 entries here and in the nouns: missing ones would be null pointers that
// randomWords could draw.
const std::array<const char*, 40> kAdjectives = {
    "happy", "sunny",  "quiet",  "bright", "swift",  "calm",   "bold",   "wild",  "cool",    "warm",
    "clever", "brave", "gentle", "proud",  "witty",  "kind",   "smart",  "quick", "strong",  "wise",
    "eager", "jolly",  "lively", "merry",  "noble",  "polite", "tiny",   "vast",  "keen",    "lazy",
    "mighty", "nimble", "rapid", "silent", "steep",  "tender", "amber",  "coral", "crimson", "golden"};

const std::array<const char*, 40> kNouns = {
    "cat",    "dog",    "bird",   "fish",  "wolf",   "bear",    "lion",   "deer",    "fox",    "owl",
    "eagle",  "hawk",   "tiger",  "panda", "otter",  "seal",    "whale",  "dolphin", "rabbit", "mouse",
    "falcon", "raven",  "sparrow", "swan", "crane",  "river",   "ocean",  "forest",  "meadow", "valley",
    "cloud",  "storm",  "breeze", "flame", "star",   "moon",    "comet",  "aurora",  "nebula", "meteor"};

namespace {

// Compared with 1 because RAND_bytes may also return -1, which would count as true.
bool systemSource(unsigned char* buf, size_t len) { return RAND_bytes(buf, static_cast<int>(len)) == 1; }

}  // namespace

uint64_t randInt(uint64_t n, const RandomSource& source) {
  // The conditional copies source, and the reference keeps that copy alive. A source that counts
  // its position must therefore keep it outside itself, or each call would start over.
  const RandomSource& read = source ? source : RandomSource(systemSource);
  // Values at or above the largest multiple of n would favour small results.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
  // For n = 40 the limit is 2^64 - 16, so only the top 16 values are drawn again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint64_t v = 0;
    if (!read(reinterpret_cast<unsigned char*>(&v), sizeof v)) break;
    if (v < limit) return v % n;
  }
  // Reached when the source fails, without a retry, and also after 64 refused draws in a row.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) % n;
}

std::pair<std::string, std::string> randomWords(const RandomSource& source) {
  std::string adjective = kAdjectives[randInt(kAdjectives.size(), source)];
  std::string noun = kNouns[randInt(kNouns.size(), source)];
  return {adjective, noun};
}

}  // namespace wendrift::namegen
