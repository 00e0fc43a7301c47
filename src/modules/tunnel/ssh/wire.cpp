/*
 * Builds and parses SSH messages as flat byte sequences. Writer appends big-endian fields to one
 * growing buffer and returns itself so that calls chain. Reader moves a cursor over bytes it does
 * not own; its reads all end in raw, which alone checks bounds and advances. The views handed out
 * point into the caller's bytes, so those must outlive them.
 */
#include "modules/tunnel/ssh/wire.hpp"

namespace wendrift::tunnel::ssh {

Writer& Writer::byte(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Writer& Writer::u32(std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> s));
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> s));
  return *this;
}

Writer& Writer::raw(ByteView b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

Writer& Writer::string(ByteView b) {
  u32(static_cast<std::uint32_t>(b.size()));
  return raw(b);
}

Writer& Writer::mpintUnsigned(ByteView m) {
  // Leading zeros are dropped: 00 00 80 is sent as length 2 and bytes 00 80, and an all-zero
  // magnitude as length 0.
  std::size_t i = 0;
  while (i < m.size() && m[i] == 0) ++i;
  auto digits = m.subspan(i);
  // A set top bit would read as negative: lead with a zero byte.
  bool pad = !digits.empty() && (digits[0] & 0x80);
  u32(static_cast<std::uint32_t>(digits.size() + (pad ? 1 : 0)));
  if (pad) byte(0);
  return raw(digits);
}

std::uint8_t Reader::byte() { return raw(1)[0]; }

std::uint32_t Reader::u32() {
  auto b = raw(4);
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

ByteView Reader::raw(std::size_t n) {
  // Compares with what is left, since a sum pos_ + n could overflow.
  if (n > b_.size() - pos_) throw ProtocolError("truncated message");
  auto r = b_.subspan(pos_, n);
  pos_ += n;
  return r;
}

ByteView Reader::string() { return raw(u32()); }

std::vector<std::string> Reader::nameList() {
  std::vector<std::string> out;
  auto s = ssh::text(string());
  std::size_t start = 0;
  // An empty string gives no names, but empty items are kept: "a," gives "a" and "".
  while (!s.empty() && start <= s.size()) {
    auto comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace wendrift::tunnel::ssh
