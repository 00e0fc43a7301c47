// The SSH layer as a peer drives it. The first byte picks the way in:
//  - raw bytes into a fresh client or server session: version line, packet
//    framing before keys are set, KEXINIT and the other transport messages;
//  - payloads (u16 length each) handed to a client or server that finished
//    key exchange and authentication with its in-memory peer: channel and
//    global messages, user-auth and re-keying. Replies flow between the two,
//    and each side answers events as the edge connection does.
#include <cstdint>
#include <span>
#include <vector>

#include "modules/tunnel/ssh/crypto.hpp"
#include "modules/tunnel/ssh/session.hpp"

using namespace wendrift::tunnel::ssh;

namespace {

SessionConfig config(Role role) {
  SessionConfig cfg;
  cfg.role = role;
  cfg.user = "tunnel";
  cfg.password = "key-1";
  if (role == Role::server) {
    static const auto key = std::make_shared<const crypto::Ed25519>(crypto::Ed25519::generate());
    cfg.hostKey = key;
    cfg.checkPassword = [](const std::string& u, const std::string& p) { return u == "tunnel" && p == "key-1"; };
  }
  // Small windows and packets, so window handling is reached quickly.
  cfg.windowSize = 4096;
  cfg.maxPacket = 1024;
  cfg.rekeyBytes = 1 << 16;
  return cfg;
}

void answer(Session& s) {
  while (auto e = s.nextEvent()) {
    if (auto* open = std::get_if<event::ChannelOpenRequest>(&*e)) {
      if (open->type == "tunnel-stream")
        s.acceptChannel(open->id);
      else
        s.rejectChannel(open->id, kOpenUnknownChannelType, "unknown channel type");
    } else if (auto* data = std::get_if<event::ChannelData>(&*e)) {
      s.consumed(data->id, data->data.size());
      s.sendData(data->id, data->data);
    } else if (auto* eof = std::get_if<event::ChannelEof>(&*e)) {
      s.sendEof(eof->id);
      s.closeChannel(eof->id);
    } else if (auto* req = std::get_if<event::ChannelRequest>(&*e)) {
      if (req->wantReply) s.replyChannelRequest(req->id, false);
    } else if (auto* g = std::get_if<event::GlobalRequest>(&*e)) {
      if (g->wantReply) s.replyGlobalRequest(false);
    }
  }
}

// Moves output both ways until both sides are quiet; bounded, as a peer
// that keeps answering must not hang the run.
void pump(Session& a, Session& b) {
  for (int round = 0; round < 64; ++round) {
    auto fromA = a.takeOutput();
    auto fromB = b.takeOutput();
    if (fromA.empty() && fromB.empty()) return;
    if (!fromA.empty()) b.receive(fromA);
    if (!fromB.empty()) a.receive(fromB);
    answer(a);
    answer(b);
  }
}

void raw(Role role, std::span<const std::uint8_t> in) {
  Session s(config(role));
  s.start();
  // Fed in two pieces, so a split inside the version line or a packet is covered.
  std::size_t half = in.size() / 2;
  s.receive(in.first(half));
  answer(s);
  s.receive(in.subspan(half));
  answer(s);
  s.takeOutput();
}

void afterHandshake(bool toServer, std::span<const std::uint8_t> in) {
  Session client(config(Role::client)), server(config(Role::server));
  client.start();
  server.start();
  pump(client, server);
  if (!client.authenticated() || !server.authenticated()) __builtin_trap();
  std::uint32_t ours = client.openChannel("tunnel-stream");
  pump(client, server);
  client.sendData(ours, std::vector<std::uint8_t>{'h', 'i'});
  Session& target = toServer ? server : client;
  while (in.size() >= 2) {
    std::size_t n = std::min<std::size_t>((std::size_t{in[0]} << 8) | in[1], in.size() - 2);
    // Kept until answered: channel data events point into the payload.
    const Bytes payload(in.begin() + 2, in.begin() + 2 + n);
    target.receivePayload(payload);
    in = in.subspan(2 + n);
    answer(target);
    pump(client, server);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0: raw(Role::client, in); break;
      case 1: raw(Role::server, in); break;
      case 2: afterHandshake(false, in); break;
      default: afterHandshake(true, in); break;
    }
  } catch (const std::exception&) {
    // The connection driver ends the connection on any of these.
  }
  return 0;
}
