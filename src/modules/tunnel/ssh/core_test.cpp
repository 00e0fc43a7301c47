// Known-answer vectors for the primitives and the wire encoding, the
// packet codec for every cipher, and two protocol cores talking in memory.

#include <gtest/gtest.h>

#include "modules/tunnel/ssh/crypto.hpp"
#include "modules/tunnel/ssh/packet.hpp"
#include "modules/tunnel/ssh/session.hpp"
#include "modules/tunnel/ssh/test_support.hpp"
#include "modules/tunnel/ssh/wire.hpp"

namespace wendrift::tunnel::ssh {
namespace {

using testing::toHex;

// Turns each pair of hex digits into one byte, so "0080" gives 00 80. An odd digit at the end is
// dropped, and a pair that does not start with a hex digit makes std::stoi throw.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The mpint rows pin down the sign rule. Input 00 80 keeps its zero byte, because 80 alone would
// read as a negative number, while 00 00 01 02 shrinks to 01 02 because 01 has its top bit clear.
TEST(SshWire, EncodingVectors) {
  // RFC 4251 section 5 examples.
  struct Case {
    const char* name;
    Bytes encoded;
    std::string want;
  } cases[] = {
      {"mpint 0", Writer().mpintUnsigned(Bytes{}).take(), "00000000"},
      {"mpint 9a378f9b2e332a7", Writer().mpintUnsigned(hex("09a378f9b2e332a7")).take(), "0000000809a378f9b2e332a7"},
      {"mpint 80", Writer().mpintUnsigned(hex("0080")).take(), "000000020080"},
      {"mpint leading zeros", Writer().mpintUnsigned(hex("00000102")).take(), "000000020102"},
      {"name-list", Writer().string(joinNames({"zlib", "none"})).take(), "000000097a6c69622c6e6f6e65"},
      {"empty name-list", Writer().string(joinNames({})).take(), "00000000"},
      {"uint32", Writer().u32(0x29b7f4aa).take(), "29b7f4aa"},
      {"boolean", Writer().boolean(true).boolean(false).take(), "0100"},
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(c.encoded), c.want) << c.name;

  // Two lists back to back: a length of 9 with "zlib,none", then a length of 0. The second must
  // read as no names at all, not as one empty name.
  auto names = hex("000000097a6c69622c6e6f6e6500000000");
  Reader r(names);
  EXPECT_EQ(r.nameList(), (std::vector<std::string>{"zlib", "none"}));
  EXPECT_TRUE(r.nameList().empty());
  EXPECT_TRUE(r.empty());
  // The length says 10 but only 4 bytes follow, so the reader has to throw instead of returning a
  // short string.
  auto truncated = hex("0000000a7a6c6962");
  Reader t(truncated);
  EXPECT_THROW(t.string(), ProtocolError);
}

TEST(SshCrypto, KnownAnswers) {
  EXPECT_EQ(toHex(crypto::sha256(view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(toHex(crypto::hmacSha256(view("Jefe"), view("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // RFC 7748 section 6.1.
  crypto::X25519 alice(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  crypto::X25519 bob(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(toHex(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Only one side of the agreement is computed here; Bob's key pair serves for its public half.
  EXPECT_EQ(toHex(alice.sharedSecret(bob.publicKey())),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives an all-zero secret, which RFC 8731 forbids.
  EXPECT_THROW(alice.sharedSecret(Bytes(32, 0)), ProtocolError);

  // RFC 8032 section 7.1, test 1.
  auto key = crypto::Ed25519::fromSeed(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(toHex(key.publicKey()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = key.sign({});
  EXPECT_EQ(toHex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f05"
            "95bbe24655141438e7a100b");
  EXPECT_TRUE(crypto::Ed25519::verify(key.publicKey(), {}, sig));
  // Flips one bit in the first half of the signature; the key and the empty message stay the same,
  // so only the signature can cause the refusal.
  sig[10] ^= 1;
  EXPECT_FALSE(crypto::Ed25519::verify(key.publicKey(), {}, sig));

  // NIST SP 800-38A F.5.1, first block.
  crypto::AesCtr ctr(hex("2b7e151628aed2a6abf7158809cf4f3c"), hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  auto block = hex("6bc1bee22e409f96e93d7e117393172a");
  // Input and output are the same buffer, which checks that encryption in place works.
  ctr.apply(block.data(), block.data(), block.size());
  EXPECT_EQ(toHex(block), "874d6191b620e3261bef6864990db6ce");

  // The published AES-GCM known-answer vector, case 3, through each engine.
  for (auto engine : {crypto::AesGcm::Engine::fastest, crypto::AesGcm::Engine::openssl}) {
    // On a CPU where no vector engine can be made, "fastest" falls back to EVP and both rounds
    // take the same path.
    SCOPED_TRACE(engine == crypto::AesGcm::Engine::fastest ? "fastest" : "openssl");
    crypto::AesGcm gcm(hex("feffe9928665731c6d6a8f9467308308"), engine);
    auto data = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0d"
        "e657ba637b391aafd255");
    std::uint8_t tag[16];
    gcm.seal(hex("cafebabefacedbaddecaf888"), {}, data.data(), data.size(), tag);
    EXPECT_EQ(toHex(data),
              "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b3"
              "96a0aac973d58e091473f5985");
    EXPECT_EQ(toHex(ByteView(tag, 16)), "4d5c2af327cd64a62cf35abd2ba6fab4");
    // Opening works in place, so data holds the plaintext again afterwards and the second seal
    // below must give the first tag. With the EVP engine this also takes the object from sealing
    // to opening and back, which sets up the key anew each time.
    EXPECT_TRUE(gcm.open(hex("cafebabefacedbaddecaf888"), {}, data.data(), data.size(), tag));
    // The same object seals again after opening: the key stays, the nonce is new.
    std::uint8_t again[16];
    gcm.seal(hex("cafebabefacedbaddecaf888"), {}, data.data(), data.size(), again);
    EXPECT_EQ(toHex(ByteView(again, 16)), "4d5c2af327cd64a62cf35abd2ba6fab4");
  }
}

// Draws fresh random material in the sizes the algorithms ask for. A test hands the one result to
// both writer and reader, since two calls would give keys that do not match.
DirectionKeys keysFor(const std::string& cipher, const std::string& mac) {
  if (cipher == "none") return {"none", "", {}, {}, {}};
  auto k = keySizes(cipher, mac);
  return {cipher, mac, crypto::randomBytes(k.iv), crypto::randomBytes(k.key), crypto::randomBytes(k.mac)};
}

struct CipherCase {
  std::string cipher, mac;
};
// The GCM rows name no MAC because the cipher makes its own tag. The CTR rows run once with the
// MAC taken over the ciphertext (etm) and once with it taken over the plaintext.
const CipherCase kCiphers[] = {
    {"none", ""},
    {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes256-ctr", "hmac-sha2-256"},
};

TEST(SshPacket, RoundTripsInPiecesForEveryCipher) {
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.cipher + " " + c.mac);
    auto keys = keysFor(c.cipher, c.mac);
    PacketWriter w;
    PacketReader r;
    w.setKeys(keys);
    r.setKeys(keys);
    std::vector<Bytes> payloads;
    Bytes wire;
    // The sizes sit around the 16-byte AES block, where padding changes, and end with a full 32
    // KiB of data plus a 9-byte head.
    for (std::size_t n : {1, 2, 15, 16, 17, 100, 4096, 32768 + 9}) {
      payloads.push_back(crypto::randomBytes(n));
      // Every other packet is sealed from a head and a body apart, as
      // channel data is.
      Bytes p;
      // The size is read after the push, so the 1st, 3rd, 5th and 7th payloads go through seal and
      // the others through sealTo.
      if (payloads.size() % 2) {
        p = w.seal(payloads.back());
      } else {
        ByteView whole(payloads.back());
        // Nine bytes is the head of a channel data message: type, channel number and data length
        // (1 + 4 + 4). For the 2-byte payload the head takes everything and the body is empty,
        // which must work too.
        const std::size_t head = std::min<std::size_t>(9, n);
        // The marker byte stands for output already queued; it must survive, and it is cut off
        // again before the packet is compared or sent.
        OutBytes out{0xee};
        w.sealTo(out, whole.first(head), whole.subspan(head));
        ASSERT_EQ(out[0], 0xee) << "sealTo appends";
        p.assign(out.begin() + 1, out.end());
      }
      PacketCipher probe;
      probe.setKeys(keys);
      // Padding has to fill whole cipher blocks, but the tag is not part of them, nor is the
      // 4-byte length when it travels unencrypted.
      const std::size_t covered = p.size() - probe.tagSize() - (probe.lengthInClear() ? 4 : 0);
      EXPECT_EQ(covered % probe.blockSize(), 0u);
      wire.insert(wire.end(), p.begin(), p.end());
    }
    // Feed in odd-sized pieces: packets must come out whole and in order.
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < wire.size(); i += 7) {
      // Seven shares no factor with the 8- or 16-byte blocks, so the cuts wander through lengths,
      // bodies and tags. One feed may complete no packet, hence the inner loop that runs until
      // next gives nothing.
      r.feed(ByteView(wire).subspan(i, std::min<std::size_t>(7, wire.size() - i)));
      while (auto p = r.next()) got.push_back(std::move(*p));
    }
    EXPECT_EQ(got, payloads);
    // The sequence number enters the MAC of the CTR modes, so it must advance by exactly one for
    // each packet.
    EXPECT_EQ(r.sequence(), payloads.size());
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(SshPacket, RefusesTamperedAndMalformedPackets) {
  for (const auto& c : kCiphers) {
    // Without a cipher there is no tag or MAC, so a flipped byte would go unnoticed.
    if (c.cipher == "none") continue;
    SCOPED_TRACE(c.cipher + " " + c.mac);
    auto keys = keysFor(c.cipher, c.mac);
    PacketWriter w;
    w.setKeys(keys);
    auto p = w.seal(view("hello there"));
    // Byte 5 is the first payload byte, after the 4-byte length and the padding length; the last
    // byte belongs to the tag or MAC. The length stays intact in both cases, so the refusal must
    // come from authentication.
    for (std::size_t at : {std::size_t(5), p.size() - 1}) {
      auto bad = p;
      bad[at] ^= 0x01;
      // A fresh reader for each try, so that its sequence number and cipher state match those of
      // the writer's first packet.
      PacketReader r;
      r.setKeys(keys);
      r.feed(bad);
      EXPECT_THROW(r.next(), ProtocolError) << "flipped byte " << at;
    }
  }
  // Clear packets with one broken field each. Length 13 makes 17 bytes with the length field, no
  // multiple of 8. Length 12 makes a valid 16, so there only the padding count is wrong. The last
  // two send nothing but the length and must be refused at once, without waiting for a body;
  // length 4 cannot even hold the padding count and four bytes of padding.
  struct Bad {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"length not a block multiple", cat(hex("0000000d04"), Bytes(12, 0))},
      {"padding under four", cat(hex("0000000c03"), Bytes(11, 0))},
      {"padding beyond the packet", cat(hex("0000000cff"), Bytes(11, 0))},
      {"absurd length", hex("7ffffff8")},
      {"length below minimum", hex("00000004")},
  };
  for (auto& b : cases) {
    PacketReader r;
    r.feed(b.wire);
    EXPECT_THROW(r.next(), ProtocolError) << b.name;
  }
}

// Two cores connected in memory.
struct Pair {
  // Starting only queues each side's first output; nothing crosses over until pump runs or a test
  // carries the bytes by hand.
  explicit Pair(SessionConfig client = clientConfig(), SessionConfig server = serverConfig())
      : c(std::move(client)), s(std::move(server)) {
    c.start();
    s.start();
  }
  static SessionConfig clientConfig() {
    SessionConfig cfg;
    cfg.role = Role::client;
    cfg.user = "tunnel";
    cfg.password = "key-1";
    return cfg;
  }
  static SessionConfig serverConfig() {
    SessionConfig cfg;
    cfg.role = Role::server;
    // Each call makes a new host key, so two server configs never share an identity.
    cfg.hostKey = std::make_shared<crypto::Ed25519>(crypto::Ed25519::generate());
    cfg.checkPassword = [](const std::string& u, const std::string& p) { return u == "tunnel" && p == "key-1"; };
    return cfg;
  }
  // Carries output both ways until a round finds both sides silent. Both outputs are taken before
  // either is delivered, so messages cross as they would on a real link. An exception from receive
  // leaves through here, which the tests for failed negotiation rely on.
  void pump() {
    for (;;) {
      auto a = c.takeOutput();
      auto b = s.takeOutput();
      if (a.empty() && b.empty()) return;
      if (!a.empty()) s.receive(a);
      if (!b.empty()) c.receive(b);
      drain(c, clientEvents);
      drain(s, serverEvents);
    }
  }
  // Channel data points into the session's input until its next input:
  // the test keeps a copy.
  void drain(Session& x, std::vector<Event>& into) {
    while (auto e = x.nextEvent()) {
      // The event is pointed at the copy in kept. A deque does not move its elements when it grows
      // at the end, so earlier events stay valid.
      if (auto* d = std::get_if<event::ChannelData>(&*e)) d->data = kept.emplace_back(d->data.begin(), d->data.end());
      into.push_back(std::move(*e));
    }
  }
  template <class E>
  static std::vector<E> of(const std::vector<Event>& evs) {
    std::vector<E> out;
    for (const auto& e : evs)
      if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
    return out;
  }
  Session c, s;
  std::vector<Event> clientEvents, serverEvents;
  // Holds the bytes behind the ChannelData events and is not emptied while the Pair lives, so
  // copies made by of stay readable after the event lists are cleared.
  std::deque<Bytes> kept;
};

// The client's order decides: in the first row the server prefers aes256-gcm, yet aes128-gcm wins
// because the client lists it earlier. With GCM the MAC name stays empty even though both sides
// have a MAC in common.
TEST(SshSession, NegotiatesTheFirstCommonAlgorithms) {
  struct Case {
    std::vector<std::string> serverCiphers, serverMacs;
    std::string cipher, mac;
  } cases[] = {
      {{"aes256-gcm@openssh.com", "aes128-gcm@openssh.com"}, {"hmac-sha2-256"}, "aes128-gcm@openssh.com", ""},
      {{"aes256-gcm@openssh.com"}, {"hmac-sha2-256"}, "aes256-gcm@openssh.com", ""},
      {{"aes256-ctr", "aes128-ctr"}, {"hmac-sha2-256", "hmac-sha2-256-etm@openssh.com"}, "aes128-ctr",
       "hmac-sha2-256-etm@openssh.com"},
      {{"aes256-ctr"}, {"hmac-sha2-256"}, "aes256-ctr", "hmac-sha2-256"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cipher);
    auto server = Pair::serverConfig();
    server.ciphers = k.serverCiphers;
    server.macs = k.serverMacs;
    Pair p(Pair::clientConfig(), server);
    p.pump();
    EXPECT_TRUE(p.c.authenticated());
    EXPECT_TRUE(p.s.authenticated());
    EXPECT_EQ(p.c.negotiated().cipherOut, k.cipher);
    EXPECT_EQ(p.c.negotiated().cipherIn, k.cipher);
    EXPECT_EQ(p.c.negotiated().macOut, k.mac);
    EXPECT_EQ(p.s.negotiated().cipherIn, k.cipher);
    // The session id comes out of the key exchange, so equal ids show that both sides hashed the
    // same handshake.
    EXPECT_EQ(p.c.sessionId(), p.s.sessionId());
  }
  // The alias of the key exchange works alone too.
  auto client = Pair::clientConfig();
  client.kex = {"curve25519-sha256@libssh.org"};
  Pair alias(client, Pair::serverConfig());
  alias.pump();
  EXPECT_EQ(alias.s.negotiated().kex, "curve25519-sha256@libssh.org");
  EXPECT_TRUE(alias.c.authenticated());

  auto noCommon = Pair::serverConfig();
  noCommon.ciphers = {"chacha20-poly1305@openssh.com"};
  Pair none(Pair::clientConfig(), noCommon);
  // Construction succeeds; the algorithm lists are compared only once they arrive at the other
  // side, inside pump.
  EXPECT_THROW(none.pump(), ProtocolError);
}

TEST(SshSession, WrongPasswordIsRefused) {
  auto client = Pair::clientConfig();
  client.password = "nope";
  Pair p(client, Pair::serverConfig());
  // A refused password is an event, not an exception, so pump returns normally here.
  p.pump();
  EXPECT_FALSE(p.c.authenticated());
  EXPECT_FALSE(p.s.authenticated());
  EXPECT_EQ(Pair::of<event::AuthFailed>(p.clientEvents).size(), 1u);
}

// Carries the handshake by hand, one flight at a time, because pump would deliver the reply before
// it could be altered.
TEST(SshSession, ClientRefusesABadHostSignature) {
  Pair p;
  p.s.receive(p.c.takeOutput());  // version, KEXINIT
  p.c.receive(p.s.takeOutput());  // version, KEXINIT; client answers with ECDH_INIT
  p.s.receive(p.c.takeOutput());  // server answers with ECDH_REPLY, NEWKEYS
  // The reply comes first in this output and is still unencrypted, so no MAC catches the change
  // and the byte can be found by counting: 5 + 179 - 1 is index 183.
  auto reply = p.s.takeOutput();
  // Last byte of the signature inside the clear ECDH_REPLY packet: payload
  // of 1 + (4+51) + (4+32) + (4+4+11+4+64) bytes after length and padding.
  reply[5 + 179 - 1] ^= 0x01;
  // Checks the message and not just the type, since a parsing error would throw ProtocolError as
  // well.
  try {
    p.c.receive(reply);
    ADD_FAILURE() << "tampered signature accepted";
  } catch (const ProtocolError& e) {
    EXPECT_STREQ(e.what(), "host key signature verification failed");
  }
}

TEST(SshSession, ChannelsHonourWindowsAndSurviveRekeying) {
  auto client = Pair::clientConfig();
  auto server = Pair::serverConfig();
  // The payload is 16 times this window, so the sender has to wait for window updates, and it
  // passes the client's 256 KiB rekey limit several times on the way.
  server.windowSize = 64 * 1024;
  server.maxPacket = 8 * 1024;
  client.rekeyBytes = 256 * 1024;
  Pair p(client, server);
  p.pump();
  auto id = p.c.openChannel("tunnel-stream");
  p.pump();
  // Each side numbers the channel itself: offers[0].id goes with calls on the server, id with
  // calls on the client.
  auto offers = Pair::of<event::ChannelOpenRequest>(p.serverEvents);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].type, "tunnel-stream");
  p.s.acceptChannel(offers[0].id);
  p.pump();
  ASSERT_EQ(Pair::of<event::ChannelOpened>(p.clientEvents).size(), 1u);
  EXPECT_EQ(p.c.sendWindow(id), 64u * 1024);

  auto data = crypto::randomBytes(1024 * 1024);
  std::size_t sent = 0;
  Bytes received;
  while (received.size() < data.size()) {
    // Takes no more than the window allows and may take nothing, so sent advances by the returned
    // count and the rest is offered again in the next round.
    std::size_t n = p.c.sendData(id, ByteView(data).subspan(sent));
    EXPECT_LE(n, 64u * 1024);
    sent += n;
    p.pump();
    std::size_t got = 0;
    for (auto& d : Pair::of<event::ChannelData>(p.serverEvents)) {
      EXPECT_LE(d.data.size(), 8u * 1024);
      received.insert(received.end(), d.data.begin(), d.data.end());
      got += d.data.size();
    }
    // Cleared before the second pump, so data which that pump brings is kept for the next round
    // and none is counted twice.
    p.serverEvents.clear();
    // Hands the window back for the bytes read; the pump after it carries the update to the
    // client. Without this the transfer would stop after 64 KiB.
    p.s.consumed(offers[0].id, got);
    p.pump();
    // Ends the test when a round neither sends nor receives, where the loop would otherwise spin
    // forever.
    ASSERT_TRUE(n > 0 || got > 0) << "transfer stalled at " << received.size();
  }
  EXPECT_EQ(received, data);
  EXPECT_GE(p.c.keyExchanges(), 4u);
  EXPECT_EQ(p.c.keyExchanges(), p.s.keyExchanges());

  p.c.sendEof(id);
  p.pump();
  EXPECT_EQ(Pair::of<event::ChannelEof>(p.serverEvents).size(), 1u);
  // After EOF the client may send no more data, even though the channel is still open.
  EXPECT_EQ(p.c.sendData(id, view("late")), 0u);
  p.s.closeChannel(offers[0].id);
  p.pump();
  EXPECT_EQ(Pair::of<event::ChannelClosed>(p.clientEvents).size(), 1u);
  EXPECT_EQ(p.c.sendWindow(id), 0u);
}

}  // namespace
}  // namespace wendrift::tunnel::ssh
