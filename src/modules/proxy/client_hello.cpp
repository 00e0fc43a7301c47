/*
 * Parses a TLS ClientHello just far enough to find the server name. A bounds-checked cursor is
 * opened for each nested block, so a wrong length cannot read past the block around it, and the
 * fields before the extensions are stepped over in wire order. A failed read empties its cursor
 * and marks it for good, which lets the parser check once after a run of reads.
 */
#include "modules/proxy/client_hello.hpp"

#include <cstdint>

namespace wendrift::modules::proxy {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  std::uint32_t uint(int bytes) {
    if (s_.size() < static_cast<std::size_t>(bytes)) return fail();
    std::uint32_t v = 0;
    // Big-endian: bytes 0x02 0x00 give 512. The cast keeps bytes from 0x80 up from being
    // sign-extended where char is signed.
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(s_[i]);
    s_.remove_prefix(bytes);
    return v;
  }
  std::string_view take(std::size_t n) {
    if (s_.size() < n) {
      fail();
      return {};
    }
    auto out = s_.substr(0, n);
    s_.remove_prefix(n);
    return out;
  }
  bool empty() const { return s_.empty(); }

 private:
  std::uint32_t fail() {
    ok_ = false;
    s_ = {};
    return 0;
  }
  std::string_view s_;
  bool ok_ = true;
};

constexpr unsigned kHandshake = 22, kClientHello = 1, kServerNameExt = 0, kHostName = 0;

}  // namespace

std::optional<std::size_t> tlsRecordLength(std::string_view header) {
  if (header.size() < kTlsRecordHeader || static_cast<unsigned char>(header[0]) != kHandshake) return std::nullopt;
  Reader r(header.substr(3, 2));
  return kTlsRecordHeader + r.uint(2);
}

std::string serverNameOf(std::string_view record) {
  Reader rec(record);
  rec.take(kTlsRecordHeader);
  if (rec.uint(1) != kClientHello) return "";
  Reader hello(rec.take(rec.uint(3)));
  hello.take(2 + 32);                 // version, random
  hello.take(hello.uint(1));          // session id
  hello.take(hello.uint(2));          // cipher suites
  hello.take(hello.uint(1));          // compression methods
  Reader exts(hello.take(hello.uint(2)));
  // A failed read of the message's length or body shows up here too: it leaves hello empty, so its
  // first take fails.
  if (!hello.ok()) return "";
  while (exts.ok() && !exts.empty()) {
    auto type = exts.uint(2);
    Reader ext(exts.take(exts.uint(2)));
    if (type != kServerNameExt) continue;
    Reader list(ext.take(ext.uint(2)));
    while (list.ok() && !list.empty()) {
      auto kind = list.uint(1);
      auto name = list.take(list.uint(2));
      if (list.ok() && kind == kHostName) return std::string(name);
    }
    return "";
  }
  return "";
}

}  // namespace wendrift::modules::proxy
