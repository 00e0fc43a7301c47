/*
 * Turns SSH payloads into wire packets and back, for the unencrypted start and for three
 * protections: GCM, CTR with an HMAC over plaintext, and CTR with an HMAC over ciphertext. The
 * writer appends sealed packets to a buffer; the reader collects bytes through prepare and commit,
 * and nextView opens packets in place. Nonce, keystream position and sequence number are not sent
 * but advance with each packet, so both ends must process the same packets in the same order.
 */
#include "modules/tunnel/ssh/packet.hpp"

#include <algorithm>
#include <cstring>

namespace wendrift::tunnel::ssh {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void putBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

bool isGcm(const std::string& c) { return c == "aes128-gcm@openssh.com" || c == "aes256-gcm@openssh.com"; }
bool isCtr(const std::string& c) { return c == "aes128-ctr" || c == "aes256-ctr"; }

}  // namespace

bool isAead(const std::string& cipher) { return isGcm(cipher); }

// Sizes are in bytes. GCM needs no separate MAC, so its mac argument is ignored and the MAC size
// stays 0; for CTR an unknown MAC name throws.
KeySizes keySizes(const std::string& cipher, const std::string& mac) {
  KeySizes k;
  if (cipher == "aes128-gcm@openssh.com") k = {16, 12, 0};
  else if (cipher == "aes256-gcm@openssh.com") k = {32, 12, 0};
  else if (cipher == "aes128-ctr") k = {16, 16, 0};
  else if (cipher == "aes256-ctr") k = {32, 16, 0};
  else throw std::invalid_argument("unsupported cipher " + cipher);
  if (!isGcm(cipher)) {
    if (mac != "hmac-sha2-256" && mac != "hmac-sha2-256-etm@openssh.com")
      throw std::invalid_argument("unsupported MAC " + mac);
    k.mac = 32;
  }
  return k;
}

class PacketCipher::State {
 public:
  enum class Kind { none, gcm, ctrHmac, ctrEtm } kind = Kind::none;
  std::unique_ptr<crypto::AesGcm> gcm;
  Bytes nonce;  // 4-byte fixed field and 8-byte invocation counter
  std::unique_ptr<crypto::AesCtr> ctr;
  Bytes macKey;

  // Big-endian increment of bytes 4 to 11: a counter ending in 00 ff then ends in 01 00, as a byte
  // that wraps to 0 carries into the one before it. It must run once per packet, since reusing a
  // nonce under one key breaks GCM.
  void nextNonce() {
    for (int i = 11; i >= 4; --i)
      if (++nonce[i] != 0) break;
  }
};

PacketCipher::PacketCipher() : s_(std::make_unique<State>()) {}
PacketCipher::~PacketCipher() = default;

// Builds the new state aside and swaps it in last, so a throw leaves the old keys in place.
void PacketCipher::setKeys(const DirectionKeys& k) {
  auto s = std::make_unique<State>();
  if (k.cipher == "none") {
    s->kind = State::Kind::none;
  } else if (isGcm(k.cipher)) {
    s->kind = State::Kind::gcm;
    s->gcm = std::make_unique<crypto::AesGcm>(k.key);
    s->nonce = k.iv;
  } else if (isCtr(k.cipher)) {
    s->kind = k.mac == "hmac-sha2-256-etm@openssh.com" ? State::Kind::ctrEtm : State::Kind::ctrHmac;
    s->ctr = std::make_unique<crypto::AesCtr>(k.key, k.iv);
    s->macKey = k.macKey;
  } else {
    throw std::invalid_argument("unsupported cipher " + k.cipher);
  }
  s_ = std::move(s);
}

std::size_t PacketCipher::blockSize() const { return s_->kind == State::Kind::none ? 8 : 16; }
std::size_t PacketCipher::tagSize() const { return s_->kind == State::Kind::none ? 0 : s_->kind == State::Kind::gcm ? 16 : 32; }
// The unencrypted kind answers false although its length is readable: the answer also decides
// whether the length field counts towards block alignment, and there it does.
bool PacketCipher::lengthInClear() const {
  return s_->kind == State::Kind::gcm || s_->kind == State::Kind::ctrEtm;
}

// Random bytes are drawn in bulk and used once; a remainder shorter than n is dropped at the
// refill.
void PacketWriter::takePadding(std::uint8_t* out, std::size_t n) {
  constexpr std::size_t kPool = 4096;
  if (padUsed_ + n > padPool_.size()) {
    padPool_ = crypto::randomBytes(std::max(kPool, n));
    padUsed_ = 0;
  }
  std::memcpy(out, padPool_.data() + padUsed_, n);
  padUsed_ += n;
}

Bytes PacketWriter::seal(ByteView payload) {
  OutBytes out;
  sealTo(out, payload, {});
  return Bytes(out.begin(), out.end());
}

// Appends length, padding size, payload (head, then body), padding and tag. Neither view may point
// into out, which can be reallocated before they are read.
void PacketWriter::sealTo(OutBytes& out, ByteView head, ByteView body) {
  auto& s = *cipher_.s_;
  const std::size_t payloadSize = head.size() + body.size();
  const std::size_t block = cipher_.blockSize();
  const std::size_t covered = (cipher_.lengthInClear() ? 0 : 4) + 1 + payloadSize;
  // With a 10-byte payload GCM covers 11 bytes, so pad is 5 and length 16. CTR with plain HMAC
  // covers 15; pad 1 is below SSH's minimum of 4 and becomes 17, so length is 28 and 4 + 28 fills
  // two blocks.
  std::size_t pad = block - covered % block;
  if (pad < 4) pad += block;
  const std::uint32_t length = static_cast<std::uint32_t>(1 + payloadSize + pad);
  const std::size_t tag = cipher_.tagSize();

  const std::size_t start = out.size();
  if (out.capacity() < start + 4 + length + tag) out.reserve(std::max(2 * out.capacity(), start + 4 + length + tag));
  out.resize(start + 4 + length + tag);
  std::uint8_t* packet = out.data() + start;
  putBe32(packet, length);
  packet[4] = static_cast<std::uint8_t>(pad);
  if (!head.empty()) std::memcpy(packet + 5, head.data(), head.size());
  std::uint8_t* bodyAt = packet + 5 + head.size();
  takePadding(bodyAt + body.size(), pad);

  std::uint8_t* bodyStart = packet + 4;
  std::uint8_t* mac = packet + 4 + length;
  if (s.kind == PacketCipher::State::Kind::gcm) {
    // Encrypts body straight from the caller's memory into the packet, which saves the copy that
    // the CTR kinds need.
    const crypto::AesGcm::Piece pieces[] = {
        {bodyStart, bodyStart, 1 + head.size()},
        {body.data(), bodyAt, body.size()},
        {bodyAt + body.size(), bodyAt + body.size(), pad},
    };
    s.gcm->seal(s.nonce, ByteView(packet, 4), pieces, mac);
    s.nextNonce();
    ++seq_;
    return;
  }
  if (!body.empty()) std::memcpy(bodyAt, body.data(), body.size());
  switch (s.kind) {
    case PacketCipher::State::Kind::none:
    case PacketCipher::State::Kind::gcm:
      break;
    case PacketCipher::State::Kind::ctrHmac: {
      Writer w;
      w.u32(seq_).raw(ByteView(packet, 4 + length));
      auto m = crypto::hmacSha256(s.macKey, w.bytes());
      // The MAC above is taken first because this kind authenticates plaintext, and the encryption
      // covers the length too. ctrEtm below reverses the order and leaves the length clear.
      s.ctr->apply(packet, packet, 4 + length);
      std::memcpy(mac, m.data(), m.size());
      break;
    }
    case PacketCipher::State::Kind::ctrEtm: {
      s.ctr->apply(bodyStart, bodyStart, length);
      Writer w;
      w.u32(seq_).raw(ByteView(packet, 4 + length));
      auto m = crypto::hmacSha256(s.macKey, w.bytes());
      std::memcpy(mac, m.data(), m.size());
      break;
    }
  }
  ++seq_;
}

void PacketReader::feed(ByteView data) {
  auto room = prepare(data.size());
  if (!data.empty()) std::memcpy(room.data(), data.data(), data.size());
  commit(data.size());
}

// Returns room for n bytes, to be followed by commit with the count really read. It may move or
// grow the buffer, so a view from nextView must be used up before this call.
std::span<std::uint8_t> PacketReader::prepare(std::size_t n) {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (pos_ > 0 && end_ + n > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // Room for two reads: the unread tail of a packet moves to the front
  // about once per n bytes read, not after every read.
  if (buf_.size() < end_ + n) buf_.resize(std::max(end_ + n, 2 * n));
  return {buf_.data() + end_, n};
}

void PacketReader::commit(std::size_t n) { end_ = std::min(end_ + n, buf_.size()); }

std::optional<Bytes> PacketReader::next() {
  auto payload = nextView();
  if (!payload) return std::nullopt;
  return Bytes(payload->begin(), payload->end());
}

std::optional<ByteView> PacketReader::nextView() {
  auto& s = *cipher_.s_;
  using Kind = PacketCipher::State::Kind;
  const std::size_t block = cipher_.blockSize();
  const std::size_t avail = end_ - pos_;
  std::uint8_t* p = buf_.data() + pos_;

  // length_ is kept between calls while a packet is incomplete. For ctrHmac, decrypting the first
  // block again would advance the keystream twice, so its plaintext waits in firstBlock_.
  if (!length_) {
    if (s.kind == Kind::ctrHmac) {
      if (avail < block) return std::nullopt;
      firstBlock_.assign(p, p + block);
      s.ctr->apply(firstBlock_.data(), firstBlock_.data(), block);
      length_ = be32(firstBlock_.data());
    } else {
      if (avail < 4) return std::nullopt;
      length_ = be32(p);
    }
    const std::size_t covered = *length_ + (cipher_.lengthInClear() ? 0 : 4);
    // The smallest length is 5: the padding size byte and 4 bytes of padding. Checking before the
    // rest arrives keeps a bad length from making the reader wait for a huge packet.
    if (*length_ < 5 || *length_ > kMaxPacketLength || covered % block != 0 || covered < block)
      throw ProtocolError("bad packet length " + std::to_string(*length_));
  }

  const std::uint32_t length = *length_;
  const std::size_t tag = cipher_.tagSize();
  if (avail < 4 + length + tag) return std::nullopt;
  std::uint8_t* body = p + 4;
  const std::uint8_t* mac = p + 4 + length;

  switch (s.kind) {
    case Kind::none:
      break;
    case Kind::gcm:
      if (!s.gcm->open(s.nonce, ByteView(p, 4), body, length, mac)) throw ProtocolError("message authentication failed");
      s.nextNonce();
      break;
    case Kind::ctrHmac: {
      // The buffer still holds the first block as ciphertext: put its plaintext back, then let the
      // keystream continue with the bytes after it.
      std::memcpy(p, firstBlock_.data(), block);
      s.ctr->apply(p + block, p + block, 4 + length - block);
      Writer w;
      w.u32(seq_).raw(ByteView(p, 4 + length));
      if (!crypto::equalConstantTime(crypto::hmacSha256(s.macKey, w.bytes()), ByteView(mac, tag)))
        throw ProtocolError("message authentication failed");
      break;
    }
    case Kind::ctrEtm: {
      Writer w;
      w.u32(seq_).raw(ByteView(p, 4 + length));
      if (!crypto::equalConstantTime(crypto::hmacSha256(s.macKey, w.bytes()), ByteView(mac, tag)))
        throw ProtocolError("message authentication failed");
      s.ctr->apply(body, body, length);
      break;
    }
  }

  const std::size_t pad = body[0];
  // pad + 1 may equal length, which gives an empty payload; anything larger would wrap the size
  // computed below.
  if (pad < 4 || pad + 1 > length) throw ProtocolError("bad padding length");
  ByteView payload(body + 1, length - 1 - pad);
  pos_ += 4 + length + tag;
  length_.reset();
  ++seq_;
  return payload;
}

}  // namespace wendrift::tunnel::ssh
