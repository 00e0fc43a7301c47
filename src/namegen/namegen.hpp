#pragma once
// Short readable names for quick tunnels and agent-made public URLs: one
// adjective and one noun, both lower-case ASCII of 3 to 7 letters.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace wendrift::namegen {

extern const std::array<const char*, 40> kAdjectives;
extern const std::array<const char*, 40> kNouns;

// Fills the bytes from a cryptographic source; false when it fails.
using RandomSource = std::function<bool(unsigned char* buf, size_t len)>;

// Uniform in [0, n) from the source; the time in nanoseconds modulo n when
// the source fails. n must be greater than 0.
uint64_t randInt(uint64_t n, const RandomSource& source = {});

// (adjective, noun), drawn independently.
std::pair<std::string, std::string> randomWords(const RandomSource& source = {});

}  // namespace wendrift::namegen
