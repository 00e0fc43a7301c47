#pragma once
// The binary packet protocol of one direction: framing, padding, encryption
// and integrity, with the algorithms that the key exchange switched on.

#include <memory>
#include <optional>

#include "modules/tunnel/ssh/crypto.hpp"
#include "modules/tunnel/ssh/wire.hpp"

namespace wendrift::tunnel::ssh {

// Keys of one direction as the key exchange derived them.
struct DirectionKeys {
  std::string cipher;  // "none" before the first key exchange
  std::string mac;     // ignored for AEAD ciphers
  Bytes iv;
  Bytes key;
  Bytes macKey;
};

// Key, IV and MAC key lengths that a negotiated cipher and MAC need.
struct KeySizes {
  std::size_t key = 0, iv = 0, mac = 0;
};
KeySizes keySizes(const std::string& cipher, const std::string& mac);
bool isAead(const std::string& cipher);

// Packets larger than this are refused, far above what RFC 4253 requires.
inline constexpr std::size_t kMaxPacketLength = 256 * 1024;

class PacketCipher {
 public:
  PacketCipher();
  ~PacketCipher();
  void setKeys(const DirectionKeys& keys);
  std::size_t blockSize() const;
  std::size_t tagSize() const;
  // The packet length travels in clear (AEAD and encrypt-then-MAC).
  bool lengthInClear() const;

  class State;

 private:
  friend class PacketWriter;
  friend class PacketReader;
  std::unique_ptr<State> s_;
};

class PacketWriter {
 public:
  void setKeys(const DirectionKeys& keys) { cipher_.setKeys(keys); }
  // Frames, pads, encrypts and authenticates one payload.
  Bytes seal(ByteView payload);
  // The same for the payload head followed by body, appended to out. With
  // AES-GCM the body is encrypted straight from where it is into the packet.
  void sealTo(OutBytes& out, ByteView head, ByteView body);
  std::uint32_t sequence() const { return seq_; }

 private:
  // Random padding taken from a pool refilled in one call, not a call to
  // the random generator for each packet's few bytes.
  void takePadding(std::uint8_t* out, std::size_t n);

  PacketCipher cipher_;
  std::uint32_t seq_ = 0;
  Bytes padPool_;
  std::size_t padUsed_ = 0;
};

class PacketReader {
 public:
  void setKeys(const DirectionKeys& keys) { cipher_.setKeys(keys); }
  void feed(ByteView data);
  // Room for n more bytes at the end of the input, to be filled in place
  // and handed over with commit().
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  // The next complete payload, or nothing until more bytes arrive. Throws
  // ProtocolError on a bad length, padding or authentication tag.
  std::optional<Bytes> next();
  // The same, decrypted in place: valid until the next prepare() or feed().
  std::optional<ByteView> nextView();
  std::uint32_t sequence() const { return seq_; }
  // Bytes fed but not yet used by next().
  std::size_t buffered() const { return end_ - pos_; }

 private:
  PacketCipher cipher_;
  std::uint32_t seq_ = 0;
  Bytes buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;  // buf_ beyond end_ is room, not input
  // Set once the length of the packet at pos_ is known.
  std::optional<std::uint32_t> length_;
  Bytes firstBlock_;  // decrypted first block (CTR without ETM)
};

}  // namespace wendrift::tunnel::ssh
