#pragma once
// The SSH-2 protocol core, free of I/O: bytes from the peer go in through
// receive(), bytes for the peer come out of takeOutput(), and what the
// application must know about comes out as events. One class serves both
// the client and the server role.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "modules/tunnel/ssh/crypto.hpp"
#include "modules/tunnel/ssh/packet.hpp"
#include "modules/tunnel/ssh/wire.hpp"

namespace wendrift::tunnel::ssh {

enum class Role { client, server };

// Reason codes of a refused channel (RFC 4254 section 5.1).
inline constexpr std::uint32_t kOpenAdministrativelyProhibited = 1;
inline constexpr std::uint32_t kOpenConnectFailed = 2;
inline constexpr std::uint32_t kOpenUnknownChannelType = 3;
inline constexpr std::uint32_t kOpenResourceShortage = 4;

// Disconnect reason codes (RFC 4253 section 11.1).
inline constexpr std::uint32_t kDisconnectProtocolError = 2;
inline constexpr std::uint32_t kDisconnectByApplication = 11;
inline constexpr std::uint32_t kDisconnectAuthCancelled = 13;

struct SessionConfig {
  Role role = Role::client;
  std::string version = "SSH-2.0-wendrift";
  // Client: the credentials presented.
  std::string user;
  std::string password;
  // Server: the host key and the password check.
  std::shared_ptr<const crypto::Ed25519> hostKey;
  std::function<bool(const std::string& user, const std::string& password)> checkPassword;
  // Algorithms in order of preference.
  std::vector<std::string> kex{"curve25519-sha256", "curve25519-sha256@libssh.org"};
  std::vector<std::string> ciphers{"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr", "aes256-ctr"};
  std::vector<std::string> macs{"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"};
  // Keys are renewed after this many bytes in either direction (RFC 4253 section 9).
  std::uint64_t rekeyBytes = std::uint64_t(1) << 30;
  // Our receive window and largest data packet per channel.
  std::uint32_t windowSize = 2 * 1024 * 1024;
  std::uint32_t maxPacket = 64 * 1024;
};

namespace event {
struct Authenticated {};
struct AuthFailed {};
struct ChannelOpenRequest {
  std::uint32_t id;
  std::string type;
};
struct ChannelOpened {
  std::uint32_t id;
};
struct ChannelOpenFailed {
  std::uint32_t id;
  std::uint32_t reason;
  std::string message;
};
// The bytes stay where the packet was opened: valid until the session is
// next given input, so a reader can take them without an extra copy.
struct ChannelData {
  std::uint32_t id;
  ByteView data;
};
struct ChannelEof {
  std::uint32_t id;
};
// The peer closed the channel; the id is free again.
struct ChannelClosed {
  std::uint32_t id;
};
// The peer's window for the channel grew.
struct ChannelWindow {
  std::uint32_t id;
};
struct GlobalRequest {
  std::string name;
  bool wantReply;
};
struct GlobalReply {
  bool success;
};
struct ChannelRequest {
  std::uint32_t id;
  std::string name;
  bool wantReply;
};
struct ChannelReply {
  std::uint32_t id;
  bool success;
};
struct Disconnected {
  std::uint32_t reason;
  std::string message;
};
}  // namespace event

using Event = std::variant<event::Authenticated, event::AuthFailed, event::ChannelOpenRequest, event::ChannelOpened,
                           event::ChannelOpenFailed, event::ChannelData, event::ChannelEof, event::ChannelClosed,
                           event::ChannelWindow, event::GlobalRequest, event::GlobalReply, event::ChannelRequest,
                           event::ChannelReply, event::Disconnected>;

// What the key exchange settled on, for tests and logs.
struct Negotiated {
  std::string kex, hostKey, cipherOut, cipherIn, macOut, macIn;
};

class Session {
 public:
  explicit Session(SessionConfig config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues the version line and the first key exchange offer.
  void start();
  // Feeds bytes from the peer. Throws ProtocolError when the peer breaks
  // the protocol; the session is then unusable.
  void receive(ByteView data);
  // The same without a copy: room for n bytes of input, then received()
  // with the count actually written there.
  std::span<std::uint8_t> inputSpace(std::size_t n);
  void received(std::size_t n);
  // One payload as the packet layer hands it over, decrypted and checked;
  // receive() ends here, and the message parsers can be driven directly.
  // Channel data events point into it.
  void receivePayload(ByteView payload);
  // Bytes waiting to be written to the peer.
  Bytes takeOutput();
  // Appends them to out, or swaps buffers when out is empty.
  void takeOutputInto(OutBytes& out);
  bool hasOutput() const { return !out_.empty(); }
  std::size_t outputSize() const { return out_.size(); }
  std::optional<Event> nextEvent();

  bool authenticated() const { return authenticated_; }
  bool closed() const { return closed_; }
  const Negotiated& negotiated() const { return negotiated_; }
  const Bytes& sessionId() const { return sessionId_; }
  // The peer's host key blob as it sent it.
  const Bytes& peerHostKey() const { return peerHostKey_; }
  std::size_t keyExchanges() const { return kexCount_; }

  // Sends a disconnect message; nothing more is sent afterwards.
  void disconnect(std::uint32_t reason, const std::string& message);
  // Starts a key re-exchange unless one is running.
  void rekey();

  // Channels. Ids are ours; the peer's are kept inside.
  std::uint32_t openChannel(const std::string& type, ByteView extra = {});
  void acceptChannel(std::uint32_t id);
  void rejectChannel(std::uint32_t id, std::uint32_t reason, const std::string& message);
  // Sends as much of data as the peer's window allows; returns the count.
  std::size_t sendData(std::uint32_t id, ByteView data);
  // The application has taken n bytes of the channel's data.
  void consumed(std::uint32_t id, std::size_t n);
  void sendEof(std::uint32_t id);
  void closeChannel(std::uint32_t id);
  void sendChannelRequest(std::uint32_t id, const std::string& name, bool wantReply);
  void replyChannelRequest(std::uint32_t id, bool success);
  void sendGlobalRequest(const std::string& name, bool wantReply);
  void replyGlobalRequest(bool success);
  // The peer's current window for the channel (0 for an unknown channel).
  std::uint32_t sendWindow(std::uint32_t id) const;

 private:
  struct Channel {
    enum class State { opening, offered, open } state = State::opening;
    std::uint32_t peerId = 0;
    std::uint32_t recvWindow = 0;    // what the peer may still send
    std::uint32_t unadjusted = 0;    // consumed but not yet given back
    std::uint32_t sendWindow = 0;    // what we may still send
    std::uint32_t peerMaxPacket = 0;
    bool eofSent = false, closeSent = false;
  };
  struct Kex;

  void handleVersion();
  void readPackets();
  void handlePacket(ByteView payload);
  void handleTransport(std::uint8_t type, Reader& r);
  void handleAuth(std::uint8_t type, Reader& r);
  void handleConnection(std::uint8_t type, Reader& r);

  void sendKexInit();
  void onKexInit(ByteView payload);
  void onEcdhInit(Reader& r);
  void onEcdhReply(Reader& r);
  void onNewKeys();
  Bytes exchangeHash(ByteView hostKeyBlob, ByteView qc, ByteView qs, ByteView secret) const;
  void deriveKeys(ByteView secret, ByteView hash);
  void sendNewKeys();

  void send(Bytes payload);
  void sendNow(ByteView payload, ByteView body = {});
  Channel& channel(std::uint32_t id);
  void emit(Event e) { events_.push_back(std::move(e)); }

  SessionConfig cfg_;
  std::string peerVersion_;
  std::string lineBuf_;
  bool versionDone_ = false;
  int preVersionLines_ = 0;

  PacketReader reader_;
  std::span<std::uint8_t> inputRoom_;
  PacketWriter writer_;
  OutBytes out_;
  std::deque<Bytes> held_;  // payloads waiting for the key exchange to end
  std::deque<Event> events_;

  std::unique_ptr<Kex> kex_;
  Bytes sessionId_;
  Bytes peerHostKey_;
  Negotiated negotiated_;
  std::size_t kexCount_ = 0;
  std::uint64_t bytesIn_ = 0, bytesOut_ = 0;  // since the last key exchange

  bool serviceAccepted_ = false;
  bool authenticated_ = false;
  int authFailures_ = 0;
  bool closed_ = false;

  std::map<std::uint32_t, Channel> channels_;
  std::uint32_t nextChannel_ = 0;
};

}  // namespace wendrift::tunnel::ssh
