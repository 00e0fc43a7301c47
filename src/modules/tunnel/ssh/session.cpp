/*
 * Runs the SSH-2 protocol as a state machine over byte buffers. Input passes the version line,
 * then the packet reader, then handlePacket(), which picks a handler by message number; handlers
 * queue events and answers. Outgoing messages go through send(), which holds back what may not be
 * sent during a key exchange, or directly through sendNow(), which seals them into out_. kex_ is
 * set from our offer until both directions have switched keys, and it gates traffic both ways.
 * start() has to come before other output, and channel data events have to be drained before the
 * next input.
 */
#include "modules/tunnel/ssh/session.hpp"

#include <algorithm>
#include <limits>

namespace wendrift::tunnel::ssh {

namespace msg {
// handlePacket() routes by numeric range, so a new value has to fit its group: below 50 is
// transport and key exchange, 50 to 79 authentication, 80 to 100 the connection layer.
enum : std::uint8_t {
  disconnect = 1,
  ignore = 2,
  unimplemented = 3,
  debug = 4,
  serviceRequest = 5,
  serviceAccept = 6,
  extInfo = 7,
  kexInit = 20,
  newKeys = 21,
  ecdhInit = 30,
  ecdhReply = 31,
  // The top of the numbers reserved for key-exchange methods.
  kexMethodLast = 49,
  userauthRequest = 50,
  userauthFailure = 51,
  userauthSuccess = 52,
  userauthBanner = 53,
  // The meaning of 60 depends on the authentication method in use. The client tries only
  // passwords, so here it is the server asking for a new password.
  passwdChangeReq = 60,
  globalRequest = 80,
  requestSuccess = 81,
  requestFailure = 82,
  channelOpen = 90,
  channelOpenConfirmation = 91,
  channelOpenFailure = 92,
  channelWindowAdjust = 93,
  channelData = 94,
  channelExtendedData = 95,
  channelEof = 96,
  channelClose = 97,
  channelRequest = 98,
  channelSuccess = 99,
  channelFailure = 100,
};
}  // namespace msg

namespace {

constexpr std::uint32_t kReasonServiceNotAvailable = 7;
constexpr std::uint32_t kReasonNoMoreAuthMethods = 14;
constexpr int kMaxAuthFailures = 6;
constexpr std::size_t kMaxVersionLine = 255;
constexpr int kMaxPreVersionLines = 64;

// The first client name that the server also lists wins, so both ends compute the same result.
// With client {A, B, C} and server {C, B} the result is B; the server's own order has no weight.
std::string choose(const std::vector<std::string>& client, const std::vector<std::string>& server,
                   const char* what) {
  for (const auto& c : client)
    if (std::find(server.begin(), server.end(), c) != server.end()) return c;
  throw ProtocolError(std::string("no common ") + what + " algorithm");
}

// True for 1 to 4 and 20 to 49, which may be sent while keys are being exchanged. Service messages
// (5 and 6) and everything from 50 up give false, and send() queues them.
bool isKexMessage(std::uint8_t t) { return t <= msg::debug || (t >= msg::kexInit && t <= msg::kexMethodLast); }

}  // namespace

// State of one running key exchange: sendKexInit() creates it and onNewKeys() destroys it after
// both directions have switched. A null kex_ therefore means that no exchange is running.
struct Session::Kex {
  // Whole KEXINIT payloads, kept byte for byte because exchangeHash() covers them. While peerInit
  // is empty, the peer's offer has not arrived.
  Bytes ourInit, peerInit;
  bool ignoreNextKexPacket = false;
  std::unique_ptr<crypto::X25519> ephemeral;
  // Set by deriveKeys(). It lets NEWKEYS through and makes a second ECDH message in the same
  // exchange an error.
  bool keysReady = false;
  bool newKeysSent = false, newKeysReceived = false;
  DirectionKeys out, in;
};

// A server signs each key exchange with its host key, so a missing one fails here and not in the
// middle of a handshake.
Session::Session(SessionConfig config) : cfg_(std::move(config)) {
  if (cfg_.role == Role::server && !cfg_.hostKey) throw std::invalid_argument("SSH server needs a host key");
}

// Defined here because the unique_ptr to Kex needs the complete type to destroy it, and the header
// only declares Kex.
Session::~Session() = default;

// The version line has to be the first output. Our key exchange offer follows at once, without
// waiting for the peer's version.
void Session::start() {
  std::string line = cfg_.version + "\r\n";
  out_.insert(out_.end(), line.begin(), line.end());
  sendKexInit();
}

Bytes Session::takeOutput() {
  Bytes out(out_.begin(), out_.end());
  out_.clear();
  return out;
}

// With an empty out the two buffers trade places, so no bytes are copied. Otherwise the output is
// appended, which keeps the order of what out already holds.
void Session::takeOutputInto(OutBytes& out) {
  if (out.empty()) {
    out.swap(out_);
    out_.clear();
    return;
  }
  out.insert(out.end(), out_.begin(), out_.end());
  out_.clear();
}

std::optional<Event> Session::nextEvent() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Until the version line is complete, input collects in lineBuf_. Whatever followed that line in
// the same read already belongs to the packet stream and is passed on to the reader.
void Session::receive(ByteView data) {
  if (closed_) return;
  if (!versionDone_) {
    lineBuf_.append(text(data));
    data = {};
    handleVersion();
    if (!versionDone_) return;
    reader_.feed(view(lineBuf_));
    lineBuf_.clear();
  } else {
    reader_.feed(data);
  }
  readPackets();
}

std::span<std::uint8_t> Session::inputSpace(std::size_t n) {
  inputRoom_ = reader_.prepare(n);
  return inputRoom_;
}

// After the version exchange the bytes already lie in the reader's buffer and only need
// committing. Before it they are copied out and left uncommitted, so the reader never takes the
// version line for a packet.
void Session::received(std::size_t n) {
  if (closed_) return;
  if (versionDone_) {
    reader_.commit(n);
    return readPackets();
  }
  // The version line is not a packet: it goes through receive().
  Bytes line(inputRoom_.data(), inputRoom_.data() + std::min(n, inputRoom_.size()));
  receive(line);
}

// One read can hold several packets. closed_ is tested before each, because a handled packet may
// have ended the session and the rest must then be ignored.
void Session::readPackets() {
  while (!closed_) {
    auto payload = reader_.nextView();
    if (!payload) break;
    receivePayload(*payload);
  }
}

void Session::receivePayload(ByteView payload) {
  if (closed_) return;
  bytesIn_ += payload.size();
  handlePacket(payload);
  // Checked after the packet is handled, so a NEWKEYS that has just reset bytesIn_ does not start
  // another exchange. The first exchange is left to start(), hence the test of kexCount_.
  if (!kex_ && kexCount_ > 0 && bytesIn_ >= cfg_.rekeyBytes) rekey();
}

// Takes complete lines from lineBuf_ until one starts with "SSH-". A client skips up to 64 other
// lines and throws on the 65th; a server throws on the first. The stored version has no line end,
// as exchangeHash() needs it.
void Session::handleVersion() {
  while (!versionDone_) {
    auto nl = lineBuf_.find('\n');
    if (nl == std::string::npos) {
      if (lineBuf_.size() > kMaxVersionLine) throw ProtocolError("version line too long");
      return;
    }
    std::string line = lineBuf_.substr(0, nl);
    lineBuf_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxVersionLine) throw ProtocolError("version line too long");
    if (line.rfind("SSH-", 0) == 0) {
      // 1.99 is how a server announces that it speaks both the old protocol and version 2.
      if (line.rfind("SSH-2.0-", 0) != 0 && line.rfind("SSH-1.99-", 0) != 0)
        throw ProtocolError("unsupported protocol version: " + line);
      peerVersion_ = line;
      versionDone_ = true;
      return;
    }
    // Only a server may send other lines before its version.
    if (cfg_.role == Role::server || ++preVersionLines_ > kMaxPreVersionLines)
      throw ProtocolError("bad version exchange");
  }
}

// Between our KEXINIT and our NEWKEYS only key exchange and basic transport messages may go out;
// others wait in held_ in their order. The payload must not be empty, since its first byte is the
// message number.
void Session::send(Bytes payload) {
  if (closed_) return;
  if (kex_ && !kex_->newKeysSent && !isKexMessage(payload[0])) {
    held_.push_back(std::move(payload));
    return;
  }
  sendNow(payload);
}

// Seals at once, bypassing held_, so callers must know that the message is allowed now. It may
// start a re-exchange itself, after which kex_ is set when it returns.
void Session::sendNow(ByteView payload, ByteView body) {
  if (closed_) return;
  writer_.sealTo(out_, payload, body);
  bytesOut_ += payload.size() + body.size();
  if (!kex_ && kexCount_ > 0 && bytesOut_ >= cfg_.rekeyBytes) rekey();
}

void Session::disconnect(std::uint32_t reason, const std::string& message) {
  if (closed_) return;
  Writer w;
  w.byte(msg::disconnect).u32(reason).string(message).string("");
  // Sent before closed_ is set, because sendNow() drops everything once the session is closed. The
  // sealed bytes stay in out_ for the caller to fetch.
  sendNow(w.bytes());
  closed_ = true;
}

void Session::rekey() {
  if (kex_ || closed_) return;
  sendKexInit();
}

// ---- key exchange ----

void Session::sendKexInit() {
  // Created before the offer is sent: with kex_ set, sendNow() cannot start a second exchange from
  // inside this one.
  kex_ = std::make_unique<Kex>();
  Writer w;
  w.byte(msg::kexInit).raw(crypto::randomBytes(16));
  w.string(joinNames(cfg_.kex)).string("ssh-ed25519");
  w.string(joinNames(cfg_.ciphers)).string(joinNames(cfg_.ciphers));
  w.string(joinNames(cfg_.macs)).string(joinNames(cfg_.macs));
  w.string("none").string("none").string("").string("");
  w.boolean(false).u32(0);
  kex_->ourInit = w.bytes();
  sendNow(kex_->ourInit);
}

// Settles the algorithms from both offers. It runs for the answer to our own offer and for a
// re-exchange that the peer starts, in which case our offer goes out first.
void Session::onKexInit(ByteView payload) {
  if (!kex_) sendKexInit();
  if (!kex_->peerInit.empty()) throw ProtocolError("unexpected key exchange offer");
  kex_->peerInit.assign(payload.begin(), payload.end());

  Reader r(payload);
  r.byte();
  r.raw(16);
  std::vector<std::vector<std::string>> lists;
  // Lists in order: key exchange, host key, ciphers (client to server, then back), MACs and
  // compression in the same two directions, languages. The last two are read only to reach the
  // flag behind them.
  for (int i = 0; i < 10; ++i) lists.push_back(r.nameList());
  // Set when the peer sent a guessed key exchange packet right behind its offer. If its first
  // choice was X but the result is curve25519-sha256, that packet is useless and handlePacket()
  // must skip it.
  bool follows = r.boolean();
  r.u32();

  const bool client = cfg_.role == Role::client;
  // choose() wants the client's list first, so the arguments swap with our role.
  auto pick = [&](const std::vector<std::string>& ours, const std::vector<std::string>& theirs, const char* what) {
    return client ? choose(ours, theirs, what) : choose(theirs, ours, what);
  };
  Negotiated n;
  n.kex = pick(cfg_.kex, lists[0], "key exchange");
  n.hostKey = pick({"ssh-ed25519"}, lists[1], "host key");
  auto encC2s = pick(cfg_.ciphers, lists[2], "client to server cipher");
  auto encS2c = pick(cfg_.ciphers, lists[3], "server to client cipher");
  // An AEAD cipher authenticates by itself, so no MAC is picked and peers without a common MAC can
  // still connect.
  auto macC2s = isAead(encC2s) ? std::string() : pick(cfg_.macs, lists[4], "client to server MAC");
  auto macS2c = isAead(encS2c) ? std::string() : pick(cfg_.macs, lists[5], "server to client MAC");
  // Called only for the exception: the exchange fails unless the peer also offers "none".
  pick({"none"}, lists[6], "client to server compression");
  pick({"none"}, lists[7], "server to client compression");
  n.cipherOut = client ? encC2s : encS2c;
  n.cipherIn = client ? encS2c : encC2s;
  n.macOut = client ? macC2s : macS2c;
  n.macIn = client ? macS2c : macC2s;
  negotiated_ = n;

  // A guessed first packet of the peer counts only when its guess was right.
  if (follows && (lists[0].empty() || lists[0][0] != n.kex || lists[1].empty() || lists[1][0] != n.hostKey))
    kex_->ignoreNextKexPacket = true;

  if (client) {
    kex_->ephemeral = std::make_unique<crypto::X25519>();
    Writer w;
    w.byte(msg::ecdhInit).string(kex_->ephemeral->publicKey());
    sendNow(w.bytes());
  }
}

// Both ends must hash identical bytes, so each pair goes in as client first, server second,
// whatever our role. Any difference in versions, offers or keys shows up as a failed signature
// check in onEcdhReply().
Bytes Session::exchangeHash(ByteView hostKeyBlob, ByteView qc, ByteView qs, ByteView secret) const {
  const bool client = cfg_.role == Role::client;
  Writer h;
  h.string(client ? cfg_.version : peerVersion_).string(client ? peerVersion_ : cfg_.version);
  h.string(client ? kex_->ourInit : kex_->peerInit).string(client ? kex_->peerInit : kex_->ourInit);
  h.string(hostKeyBlob).string(qc).string(qs).mpintUnsigned(secret);
  return crypto::sha256(h.bytes());
}

void Session::deriveKeys(ByteView secret, ByteView hash) {
  // The hash of the first exchange stays the session id for good; later exchanges mix it in but do
  // not replace it.
  if (sessionId_.empty()) sessionId_.assign(hash.begin(), hash.end());
  Writer k;
  k.mpintUnsigned(secret);
  auto derive = [&](char letter, std::size_t need) {
    Writer first;
    first.raw(k.bytes()).raw(hash).byte(static_cast<std::uint8_t>(letter)).raw(sessionId_);
    Bytes out = crypto::sha256(first.bytes());
    // One SHA-256 gives 32 bytes. For a need of 64, one more round hashes the secret, the hash and
    // the output so far and appends 32; for a need of 16, the first block is cut.
    while (out.size() < need) {
      Writer more;
      more.raw(k.bytes()).raw(hash).raw(out);
      auto next = crypto::sha256(more.bytes());
      out.insert(out.end(), next.begin(), next.end());
    }
    out.resize(need);
    return out;
  };
  const bool client = cfg_.role == Role::client;
  auto c2sCipher = client ? negotiated_.cipherOut : negotiated_.cipherIn;
  auto s2cCipher = client ? negotiated_.cipherIn : negotiated_.cipherOut;
  auto c2sMac = client ? negotiated_.macOut : negotiated_.macIn;
  auto s2cMac = client ? negotiated_.macIn : negotiated_.macOut;
  auto c2sSizes = keySizes(c2sCipher, c2sMac);
  auto s2cSizes = keySizes(s2cCipher, s2cMac);
  // The letters fix each key's purpose: A, C and E for client to server, B, D and F for the way
  // back. Both ends derive both sets and then assign them to in and out by role.
  DirectionKeys c2s{c2sCipher, c2sMac, derive('A', c2sSizes.iv), derive('C', c2sSizes.key), derive('E', c2sSizes.mac)};
  DirectionKeys s2c{s2cCipher, s2cMac, derive('B', s2cSizes.iv), derive('D', s2cSizes.key), derive('F', s2cSizes.mac)};
  kex_->out = client ? c2s : s2c;
  kex_->in = client ? s2c : c2s;
  kex_->keysReady = true;
}

// NEWKEYS itself still travels under the old keys, so setKeys() has to follow it. With newKeysSent
// set, the held payloads then pass straight through send() under the new keys.
void Session::sendNewKeys() {
  Bytes nk{msg::newKeys};
  sendNow(nk);
  writer_.setKeys(kex_->out);
  bytesOut_ = 0;
  kex_->newKeysSent = true;
  auto held = std::move(held_);
  held_.clear();
  for (auto& p : held) send(std::move(p));
}

// Server half of the exchange. It needs the client's offer, since the hash covers it, and accepts
// only one such message per exchange.
void Session::onEcdhInit(Reader& r) {
  if (cfg_.role != Role::server || !kex_ || kex_->peerInit.empty() || kex_->keysReady)
    throw ProtocolError("unexpected key exchange message");
  auto qc = r.string();
  crypto::X25519 eph;
  auto secret = eph.sharedSecret(qc);
  Writer blob;
  blob.string("ssh-ed25519").string(cfg_.hostKey->publicKey());
  auto hash = exchangeHash(blob.bytes(), qc, eph.publicKey(), secret);
  Writer sig;
  sig.string("ssh-ed25519").string(cfg_.hostKey->sign(hash));
  Writer reply;
  reply.byte(msg::ecdhReply).string(blob.bytes()).string(eph.publicKey()).string(sig.bytes());
  // The reply has to leave before sendNewKeys() switches the writer, because the client cannot
  // derive the new keys without it.
  sendNow(reply.bytes());
  deriveKeys(secret, hash);
  sendNewKeys();
}

// Client half of the exchange: rebuilds the hash from its own view and checks the host's signature
// over it. No keys are derived unless that check passes.
void Session::onEcdhReply(Reader& r) {
  if (cfg_.role != Role::client || !kex_ || !kex_->ephemeral || kex_->keysReady)
    throw ProtocolError("unexpected key exchange message");
  auto hostKeyBlob = r.string();
  auto qs = r.string();
  auto sigBlob = r.string();

  Reader hk(hostKeyBlob);
  if (hk.text() != "ssh-ed25519") throw ProtocolError("host key is not ssh-ed25519");
  auto hostKey = hk.string();
  // The blob must hold exactly the type name and a 32-byte key; trailing bytes are refused.
  if (hostKey.size() != 32 || !hk.empty()) throw ProtocolError("bad ssh-ed25519 host key");
  Reader sr(sigBlob);
  if (sr.text() != "ssh-ed25519") throw ProtocolError("host key signature is not ssh-ed25519");
  auto signature = sr.string();

  auto secret = kex_->ephemeral->sharedSecret(qs);
  auto hash = exchangeHash(hostKeyBlob, kex_->ephemeral->publicKey(), qs, secret);
  if (!crypto::Ed25519::verify(hostKey, hash, signature))
    throw ProtocolError("host key signature verification failed");
  // A re-exchange must be signed by the same host.
  if (!peerHostKey_.empty() && !std::equal(peerHostKey_.begin(), peerHostKey_.end(), hostKeyBlob.begin(),
                                           hostKeyBlob.end()))
    throw ProtocolError("host key changed during re-exchange");
  peerHostKey_.assign(hostKeyBlob.begin(), hostKeyBlob.end());
  deriveKeys(secret, hash);
  sendNewKeys();
}

void Session::onNewKeys() {
  if (!kex_ || !kex_->keysReady || kex_->newKeysReceived) throw ProtocolError("unexpected NEWKEYS");
  // Switched at once, because the peer's next packet is under the new keys and may already be
  // waiting in the reader.
  reader_.setKeys(kex_->in);
  bytesIn_ = 0;
  kex_->newKeysReceived = true;
  if (!kex_->newKeysSent) return;
  kex_.reset();
  // Only the client's first exchange leads on to authentication. kex_ is already null here, so
  // send() does not hold the request back.
  if (++kexCount_ == 1 && cfg_.role == Role::client) {
    Writer w;
    w.byte(msg::serviceRequest).string("ssh-userauth");
    send(w.take());
  }
}

// ---- dispatch ----

void Session::handlePacket(ByteView payload) {
  if (payload.empty()) throw ProtocolError("empty message");
  const std::uint8_t type = payload[0];
  if (kex_ && kex_->ignoreNextKexPacket && type >= msg::ecdhInit && type <= msg::kexMethodLast) {
    kex_->ignoreNextKexPacket = false;
    return;
  }
  if (type == msg::kexInit) return onKexInit(payload);
  Reader r(payload);
  r.byte();
  if (type < msg::userauthRequest) return handleTransport(type, r);
  // The peer may not send such messages between its KEXINIT and its NEWKEYS. While only our offer
  // is out, its earlier traffic may still be under way and is accepted.
  if (kex_ && !kex_->peerInit.empty() && !kex_->newKeysReceived)
    throw ProtocolError("message during key exchange");
  if (kexCount_ == 0) throw ProtocolError("message before key exchange");
  if (type < msg::globalRequest) return handleAuth(type, r);
  if (type <= msg::channelFailure) {
    if (!authenticated_) throw ProtocolError("connection message before authentication");
    return handleConnection(type, r);
  }
  Writer w;
  // The answer names the refused packet by its sequence number; the reader has already counted
  // past it, hence the minus one.
  w.byte(msg::unimplemented).u32(reader_.sequence() - 1);
  send(w.take());
}

void Session::handleTransport(std::uint8_t type, Reader& r) {
  switch (type) {
    case msg::disconnect: {
      auto reason = r.u32();
      auto text = r.text();
      closed_ = true;
      emit(event::Disconnected{reason, text});
      return;
    }
    case msg::ignore:
    case msg::debug:
    case msg::unimplemented:
    case msg::extInfo:
      return;
    case msg::newKeys:
      return onNewKeys();
    case msg::ecdhInit:
      return onEcdhInit(r);
    case msg::ecdhReply:
      return onEcdhReply(r);
    case msg::serviceRequest: {
      if (cfg_.role != Role::server || kexCount_ == 0) throw ProtocolError("unexpected service request");
      auto name = r.text();
      if (name != "ssh-userauth") {
        // Queued before the throw, so that the client can still be told the reason.
        disconnect(kReasonServiceNotAvailable, "service not available");
        throw ProtocolError("client asked for service " + name);
      }
      Writer w;
      w.byte(msg::serviceAccept).string(name);
      send(w.take());
      serviceAccepted_ = true;
      return;
    }
    case msg::serviceAccept: {
      // The password goes out only after a completed key exchange, and a second accept cannot make
      // the client send it again.
      if (cfg_.role != Role::client || kexCount_ == 0 || serviceAccepted_)
        throw ProtocolError("unexpected service accept");
      serviceAccepted_ = true;
      Writer w;
      w.byte(msg::userauthRequest).string(cfg_.user).string("ssh-connection").string("password");
      w.boolean(false).string(cfg_.password);
      send(w.take());
      return;
    }
    default: {
      Writer w;
      w.byte(msg::unimplemented).u32(reader_.sequence() - 1);
      send(w.take());
    }
  }
}

// The client reads results here, the server judges requests. Both set authenticated_, which opens
// the connection layer in handlePacket().
void Session::handleAuth(std::uint8_t type, Reader& r) {
  if (cfg_.role == Role::client) {
    switch (type) {
      case msg::userauthSuccess:
        if (authenticated_) throw ProtocolError("unexpected authentication success");
        authenticated_ = true;
        emit(event::Authenticated{});
        return;
      case msg::userauthFailure:
      case msg::passwdChangeReq:
        if (!authenticated_) emit(event::AuthFailed{});
        return;
      case msg::userauthBanner:
        return;
      default:
        throw ProtocolError("unexpected authentication message");
    }
  }
  if (type != msg::userauthRequest || !serviceAccepted_) throw ProtocolError("unexpected authentication message");
  // Requests that the client had sent ahead of our success message are ignored, not answered.
  if (authenticated_) return;
  auto user = r.text();
  auto service = r.text();
  auto method = r.text();
  bool ok = false;
  if (service == "ssh-connection" && method == "password") {
    bool change = r.boolean();
    auto password = r.text();
    // A request to change the password is refused and counts as a failure, as does a missing
    // checkPassword.
    ok = !change && cfg_.checkPassword && cfg_.checkPassword(user, password);
    if (!ok) ++authFailures_;
  }
  if (ok) {
    authenticated_ = true;
    send(Bytes{msg::userauthSuccess});
    emit(event::Authenticated{});
    return;
  }
  // Only password attempts count, so asking with another method just returns the list of accepted
  // ones. Wrong passwords one to five get a failure reply; the sixth disconnects.
  if (authFailures_ >= kMaxAuthFailures) {
    disconnect(kReasonNoMoreAuthMethods, "too many authentication failures");
    throw ProtocolError("too many authentication failures");
  }
  Writer w;
  w.byte(msg::userauthFailure).string("password").boolean(false);
  send(w.take());
}

// For ids named by the peer, where an unknown one is a protocol error. The channel operations
// further down ignore unknown ids instead, since the application may call them after the peer has
// closed.
Session::Channel& Session::channel(std::uint32_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) throw ProtocolError("message for unknown channel " + std::to_string(id));
  return it->second;
}

void Session::handleConnection(std::uint8_t type, Reader& r) {
  switch (type) {
    case msg::globalRequest: {
      auto name = r.text();
      bool want = r.boolean();
      emit(event::GlobalRequest{name, want});
      return;
    }
    case msg::requestSuccess:
    case msg::requestFailure:
      emit(event::GlobalReply{type == msg::requestSuccess});
      return;
    case msg::channelOpen: {
      auto type = r.text();
      // recvWindow stays 0 and the state offered until acceptChannel(), so the peer cannot send
      // data on a channel that we have not answered.
      Channel c;
      c.state = Channel::State::offered;
      c.peerId = r.u32();
      c.sendWindow = r.u32();
      c.peerMaxPacket = r.u32();
      while (channels_.count(nextChannel_)) ++nextChannel_;
      auto id = nextChannel_++;
      channels_[id] = c;
      emit(event::ChannelOpenRequest{id, type});
      return;
    }
    default:
      break;
  }

  auto id = r.u32();
  auto& c = channel(id);
  switch (type) {
    case msg::channelOpenConfirmation:
      if (c.state != Channel::State::opening) throw ProtocolError("unexpected channel confirmation");
      c.state = Channel::State::open;
      c.peerId = r.u32();
      c.sendWindow = r.u32();
      c.peerMaxPacket = r.u32();
      emit(event::ChannelOpened{id});
      return;
    case msg::channelOpenFailure: {
      if (c.state != Channel::State::opening) throw ProtocolError("unexpected channel failure");
      auto reason = r.u32();
      auto text = r.text();
      channels_.erase(id);
      emit(event::ChannelOpenFailed{id, reason, text});
      return;
    }
    default:
      break;
  }
  if (c.state != Channel::State::open) throw ProtocolError("message for a channel not open");
  switch (type) {
    case msg::channelWindowAdjust: {
      // Added in 64 bits and capped: 4294967000 plus 1000 would wrap a 32-bit window around to
      // 704, but stays at 4294967295 here.
      std::uint64_t w = std::uint64_t(c.sendWindow) + r.u32();
      c.sendWindow = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()));
      emit(event::ChannelWindow{id});
      return;
    }
    case msg::channelData:
    case msg::channelExtendedData: {
      if (type == msg::channelExtendedData) r.u32();
      auto data = r.string();
      if (data.size() > c.recvWindow) throw ProtocolError("channel window exceeded");
      if (data.size() > cfg_.maxPacket) throw ProtocolError("channel packet too large");
      c.recvWindow -= static_cast<std::uint32_t>(data.size());
      // The peer may have sent this before it saw our close. It is still charged to the window,
      // but no event follows.
      if (c.closeSent) return;
      // Extended data (stderr) has no reader here: drop it, keep the window.
      if (type == msg::channelExtendedData) {
        consumed(id, data.size());
        return;
      }
      emit(event::ChannelData{id, data});
      return;
    }
    case msg::channelEof:
      emit(event::ChannelEof{id});
      return;
    case msg::channelClose:
      // A close is answered with a close unless ours went out first. Only the peer's close removes
      // the entry, so the id is not reused while its messages can still arrive.
      if (!c.closeSent) {
        Writer w;
        w.byte(msg::channelClose).u32(c.peerId);
        send(w.take());
      }
      channels_.erase(id);
      emit(event::ChannelClosed{id});
      return;
    case msg::channelRequest: {
      auto name = r.text();
      bool want = r.boolean();
      emit(event::ChannelRequest{id, name, want});
      return;
    }
    case msg::channelSuccess:
    case msg::channelFailure:
      emit(event::ChannelReply{id, type == msg::channelSuccess});
      return;
    default:
      throw ProtocolError("unexpected connection message");
  }
}

// ---- channel operations ----

std::uint32_t Session::openChannel(const std::string& type, ByteView extra) {
  while (channels_.count(nextChannel_)) ++nextChannel_;
  auto id = nextChannel_++;
  Channel c;
  c.state = Channel::State::opening;
  // Set before the peer confirms, since its data may follow directly behind the confirmation.
  c.recvWindow = cfg_.windowSize;
  channels_[id] = c;
  Writer w;
  w.byte(msg::channelOpen).string(type).u32(id).u32(cfg_.windowSize).u32(cfg_.maxPacket).raw(extra);
  send(w.take());
  return id;
}

// Does nothing unless the channel is still an unanswered offer, so a second answer is harmless.
void Session::acceptChannel(std::uint32_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.state != Channel::State::offered) return;
  auto& c = it->second;
  c.state = Channel::State::open;
  c.recvWindow = cfg_.windowSize;
  Writer w;
  w.byte(msg::channelOpenConfirmation).u32(c.peerId).u32(id).u32(cfg_.windowSize).u32(cfg_.maxPacket);
  send(w.take());
}

void Session::rejectChannel(std::uint32_t id, std::uint32_t reason, const std::string& message) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.state != Channel::State::offered) return;
  Writer w;
  w.byte(msg::channelOpenFailure).u32(it->second.peerId).u32(reason).string(message).string("");
  channels_.erase(it);
  send(w.take());
}

// With 60000 bytes, a peer window of 50000 and a peer packet limit of 32768, it sends 32768 and
// 17232 and returns 50000. The caller keeps the rest until a ChannelWindow event.
std::size_t Session::sendData(std::uint32_t id, ByteView data) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return 0;
  auto& c = it->second;
  if (c.state != Channel::State::open || c.eofSent || c.closeSent) return 0;
  // At least 1, so that a peer announcing a packet limit of 0 cannot leave the loop without
  // progress.
  const std::size_t chunk = std::max<std::size_t>(1, std::min<std::size_t>(c.peerMaxPacket, cfg_.maxPacket));
  std::size_t sent = 0;
  while (sent < data.size() && c.sendWindow > 0) {
    std::size_t n = std::min({data.size() - sent, chunk, std::size_t(c.sendWindow)});
    Writer w;
    w.byte(msg::channelData).u32(c.peerId).u32(static_cast<std::uint32_t>(n));
    // Tested for each chunk, because sendNow() may have started a re-exchange on the previous one.
    // Held chunks are copied, as data belongs to the caller; they use up window like sent ones.
    if (kex_ && !kex_->newKeysSent) {
      send(w.raw(data.subspan(sent, n)).take());
    } else {
      sendNow(w.bytes(), data.subspan(sent, n));
    }
    c.sendWindow -= static_cast<std::uint32_t>(n);
    sent += n;
  }
  return sent;
}

// With the default window of 2097152 the threshold is 524288: after 300000 bytes nothing is sent,
// after 250000 more an adjustment of 550000 goes out. Each received byte may be reported only
// once, or recvWindow grows past the configured size.
void Session::consumed(std::uint32_t id, std::size_t n) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  auto& c = it->second;
  c.unadjusted += static_cast<std::uint32_t>(n);
  // Given back in quarters: at half, a fast sender used up the rest before
  // the adjustment reached it and stalled once per window.
  if (c.closeSent || c.state != Channel::State::open || c.unadjusted < cfg_.windowSize / 4) return;
  Writer w;
  w.byte(msg::channelWindowAdjust).u32(c.peerId).u32(c.unadjusted);
  c.recvWindow += c.unadjusted;
  c.unadjusted = 0;
  send(w.take());
}

// Ends only our direction; the peer can go on sending until the channel is closed.
void Session::sendEof(std::uint32_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  auto& c = it->second;
  if (c.state != Channel::State::open || c.eofSent || c.closeSent) return;
  c.eofSent = true;
  Writer w;
  w.byte(msg::channelEof).u32(c.peerId);
  send(w.take());
}

// The entry stays until the peer's close arrives, so that late messages still find their channel.
// Channels not yet open are left alone.
void Session::closeChannel(std::uint32_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  auto& c = it->second;
  if (c.state != Channel::State::open || c.closeSent) return;
  c.closeSent = true;
  Writer w;
  w.byte(msg::channelClose).u32(c.peerId);
  send(w.take());
}

void Session::sendChannelRequest(std::uint32_t id, const std::string& name, bool wantReply) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.state != Channel::State::open || it->second.closeSent) return;
  Writer w;
  w.byte(msg::channelRequest).u32(it->second.peerId).string(name).boolean(wantReply);
  send(w.take());
}

// Replies carry no request id, so the caller has to answer in the order in which the requests
// came.
void Session::replyChannelRequest(std::uint32_t id, bool success) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closeSent) return;
  Writer w;
  w.byte(success ? msg::channelSuccess : msg::channelFailure).u32(it->second.peerId);
  send(w.take());
}

void Session::sendGlobalRequest(const std::string& name, bool wantReply) {
  Writer w;
  w.byte(msg::globalRequest).string(name).boolean(wantReply);
  send(w.take());
}

void Session::replyGlobalRequest(bool success) {
  send(Bytes{success ? msg::requestSuccess : msg::requestFailure});
}

std::uint32_t Session::sendWindow(std::uint32_t id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? 0 : it->second.sendWindow;
}

}  // namespace wendrift::tunnel::ssh
