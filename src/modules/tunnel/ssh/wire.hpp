#pragma once
// SSH wire encoding of the data types of the transport protocol: bytes,
// booleans, uint32/64, strings, mpints and name-lists.

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wendrift::tunnel::ssh {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Grows without zeroing the bytes it adds: packets are sealed over them at once.
template <class T>
struct NoZeroAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoZeroAllocator<U>;
  };
  NoZeroAllocator() = default;
  template <class U>
  NoZeroAllocator(const NoZeroAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// Bytes on their way to the peer.
using OutBytes = std::vector<std::uint8_t, NoZeroAllocator<std::uint8_t>>;

inline ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string_view text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A violation of the protocol by the peer; the connection cannot go on.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  Writer& byte(std::uint8_t v);
  Writer& boolean(bool v) { return byte(v ? 1 : 0); }
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& raw(ByteView b);
  Writer& string(ByteView b);
  Writer& string(std::string_view s) { return string(view(s)); }
  // An unsigned big-endian magnitude written as a non-negative mpint.
  Writer& mpintUnsigned(ByteView magnitude);
  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

// Reads a message; every read past the end throws ProtocolError.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}
  std::uint8_t byte();
  bool boolean() { return byte() != 0; }
  std::uint32_t u32();
  ByteView raw(std::size_t n);
  ByteView string();
  std::string text() { return std::string(ssh::text(string())); }
  std::vector<std::string> nameList();
  ByteView rest() { return raw(b_.size() - pos_); }
  bool empty() const { return pos_ == b_.size(); }

 private:
  ByteView b_;
  std::size_t pos_ = 0;
};

std::string joinNames(const std::vector<std::string>& names);

}  // namespace wendrift::tunnel::ssh
