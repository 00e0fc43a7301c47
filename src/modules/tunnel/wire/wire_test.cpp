/*
 * Tests the control codec, the frame header and the JSON envelopes without a network. A Pipe
 * carries bytes one way and a MemoryStream joins two of them, so the fixture's streams a and b
 * each read what the other writes. Completions go through one io_context, which the tests drive on
 * their own thread until no work is left. The envelope tests at the end need no stream and compare
 * exact JSON text.
 */
#include <deque>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "modules/tunnel/wire/control_codec.hpp"
#include "modules/tunnel/wire/frame_header.hpp"
#include "modules/tunnel/wire/messages.hpp"
#include "modules/tunnel/wire/stream_io.hpp"

namespace wendrift::tunnel::wire {
namespace {

namespace asio = boost::asio;

// One direction of an in-memory stream pair. Every completion is posted, so
// a frame's two writes give other senders a chance to cut in.
struct Pipe {
  // Guards the members below, which both ends of the pipe touch.
  std::mutex mu;
  std::string data;
  // Set by the writing end. Bytes still in data can be read first; eof comes after them.
  bool finished = false;
  // The one read that waits for bytes. It is parked only while data is empty, and a second read
  // started meanwhile would replace it and lose its handler.
  std::optional<std::pair<asio::mutable_buffer, IoHandler>> reader;
};

class MemoryStream : public Stream {
 public:
  MemoryStream(asio::any_io_executor ex, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : ex_(ex), in_(std::move(in)), out_(std::move(out)) {}
  // Ends the writing direction only; the pipe this end reads from stays as it is.
  void close() override { closeWrite(); }
  void closeWrite() override {
    std::unique_lock lk(out_->mu);
    out_->finished = true;
    // A parked reader means that data is empty, so eof with 0 bytes is the full answer. Taking it
    // out of the slot makes sure that its handler runs once.
    if (auto r = std::exchange(out_->reader, std::nullopt))
      asio::post(ex_, asio::append(std::move(r->second), asio::error::eof, std::size_t{0}));
  }
  Context context() const override { return Context::background(); }
  std::uint64_t streamId() const override { return 0; }
  asio::any_io_executor executor() const override { return ex_; }
  void asyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    std::unique_lock lk(in_->mu);
    // A finished pipe must answer at once, since no later write would wake the reader. An empty
    // buffer completes with 0 bytes and no error, even at the end of the stream.
    if (!in_->data.empty() || in_->finished || buf.size() == 0) {
      auto [ec, n] = take(*in_, buf);
      // Posted rather than called, because the lock is still held: a handler that began the next
      // read here would lock the same mutex again.
      asio::post(ex_, asio::append(std::move(h), ec, n));
    } else {
      in_->reader.emplace(buf, std::move(h));
    }
  }
  // Takes all the bytes at once, however many there are, so a sender can finish before anyone
  // reads. A parked reader gets what fits its buffer and the rest stays in data for the next read.
  void asyncWriteSome(WriteBuffers bufs, IoHandler h) override {
    std::unique_lock lk(out_->mu);
    for (const auto& b : bufs) out_->data.append(static_cast<const char*>(b.data()), b.size());
    if (auto r = std::exchange(out_->reader, std::nullopt)) {
      auto [ec, n] = take(*out_, r->first);
      asio::post(ex_, asio::append(std::move(r->second), ec, n));
    }
    asio::post(ex_, asio::append(std::move(h), boost::system::error_code{}, bufs.size()));
  }

 private:
  // The caller holds p.mu. Returns up to buf.size() bytes from the front, and eof only when
  // nothing is left and the buffer has room.
  static std::pair<boost::system::error_code, std::size_t> take(Pipe& p, asio::mutable_buffer buf) {
    if (p.data.empty() && buf.size()) return {asio::error::eof, 0};
    std::size_t n = std::min(buf.size(), p.data.size());
    std::memcpy(buf.data(), p.data.data(), n);
    p.data.erase(0, n);
    return {{}, n};
  }
  asio::any_io_executor ex_;
  std::shared_ptr<Pipe> in_, out_;
};

class WireTest : public ::testing::Test {
 protected:
  WireTest() {
    auto ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
    // The pipes are crossed: a writes into ab, which b reads, and b writes into ba, which a reads.
    a = std::make_shared<MemoryStream>(io.get_executor(), ba, ab);
    b = std::make_shared<MemoryStream>(io.get_executor(), ab, ba);
  }
  // Runs a task to its end and returns its result; an exception from the task is thrown again by
  // f.get().
  template <class T>
  T run(Task<T> t) {
    auto f = asio::co_spawn(io, std::move(t), asio::use_future);
    // A context that has run out of work stays stopped, and run() would return at once without
    // this.
    io.restart();
    io.run();
    return f.get();
  }
  asio::io_context io;
  std::shared_ptr<MemoryStream> a, b;
};

// The text of a failure; a stream that ended early shows as "EOF".
template <class T>
std::string failureOf(std::future<T>& f) {
  try {
    f.get();
    // Empty means that nothing failed, which cannot match a case that expects an error text.
    return "";
  } catch (const boost::system::system_error& e) {
    // system_error is itself a std::exception, so this handler has to come before the general one.
    return e.code() == asio::error::eof ? "EOF" : e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The payload is raw JSON text, so its quotes are part of it. Size must be at least 25, as the
// subtraction would wrap below that; 65536 gives 65511 a's.
Envelope envelopeOfSize(std::size_t size) {
  // {"type":"t","payload":"<k a's>"} is 25 bytes plus k.
  return Envelope{"t", "", "\"" + std::string(size - 25, 'a') + "\""};
}

// The limit is inclusive: an envelope of 65536 bytes passes and one of 65537 is refused.
TEST_F(WireTest, ControlFrameSizes) {
  ControlCodec sender(a), receiver(b);
  ASSERT_EQ(encodeEnvelope(envelopeOfSize(65536)).size(), 65536u);

  // The lambda is a temporary that lives until run() returns, so its captures stay valid while the
  // coroutine is suspended.
  run([&]() -> Task<void> {
    auto e = envelopeOfSize(65536);
    co_await sender.send(std::move(e));
  }());
  auto got = run(receiver.receive());
  EXPECT_EQ(got.payload, envelopeOfSize(65536).payload);

  // Refused before anything is written; the stream stays usable.
  try {
    run([&]() -> Task<void> {
      auto e = envelopeOfSize(65537);
      co_await sender.send(std::move(e));
    }());
    FAIL() << "oversized frame was sent";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, kMessageTooLarge));
    EXPECT_STREQ(e.what(), "Control message exceeds maximum size");
  }
  run([&]() -> Task<void> {
    auto e = newEnvelope("ping", "ping_1");
    co_await sender.send(std::move(e));
  }());
  // Had the refused frame left even its length in the pipe, this receive would read that instead
  // of the ping.
  EXPECT_EQ(run(receiver.receive()).requestId, "ping_1");
}

TEST_F(WireTest, ReceiveRefusesBadFrames) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // A frame is a four-byte big-endian length and then the body. The first case claims 65537 bytes
  // and has no body, so getting the size error and not EOF shows that the length is checked first.
  // The last claims 9 bytes but brings 7. The explicit string lengths are needed because the bytes
  // contain zeros.
  const std::vector<Case> cases = {
      {std::string("\x00\x01\x00\x01", 4), "Control message exceeds maximum size"},
      {std::string("\x00\x00\x00\x00", 4), "Unmarshal envelope: unexpected end of JSON input"},
      {std::string("\x00\x00\x00\x02[]", 6), "Unmarshal envelope: cannot decode array into Envelope"},
      {std::string("\x00\x00\x00\x0a{\"type\":1}", 14),
       "Unmarshal envelope: cannot decode int64 into Envelope.type of type string"},
      {std::string("\x00\x00", 2), "EOF"},
      {std::string("\x00\x00\x00\x09{\"type\"", 11), "EOF"},
  };
  for (const auto& c : cases) {
    // A new pipe for each case, so bytes that a refused frame leaves unread cannot reach the next
    // one.
    auto ab = std::make_shared<Pipe>();
    auto in = std::make_shared<MemoryStream>(io.get_executor(), ab, std::make_shared<Pipe>());
    ab->data = c.bytes;
    // Set before the read, so that a short frame ends in eof instead of waiting for more.
    ab->finished = true;
    ControlCodec codec(in);
    // Spawned here and not through run(), which would throw the error before failureOf could turn
    // it into text.
    auto f = asio::co_spawn(io, codec.receive(), asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(failureOf(f), c.error) << c.bytes.size() << " bytes";
  }
}

TEST_F(WireTest, ConcurrentSendsKeepFramesWhole) {
  ControlCodec sender(a), receiver(b);
  constexpr int kSenders = 20;
  // These are only queued; they start when run() drives the context below, so all 20 compete with
  // each other.
  for (int i = 0; i < kSenders; ++i)
    asio::co_spawn(io, sender.send(newEnvelope("ping", pingRequestId(i + 1))), asio::detached);
  run([&]() -> Task<void> {
    std::set<std::string> ids;
    for (int i = 0; i < kSenders; ++i) {
      Envelope e = co_await receiver.receive();
      ids.insert(e.requestId);
    }
    // Twenty different ids mean that no frame was lost, repeated or mixed with another.
    EXPECT_EQ(ids.size(), std::size_t(kSenders));
  }());
}

TEST_F(WireTest, FrameHeaders) {
  struct Case {
    std::string bytes;
    std::string url;    // when accepted
    std::string error;  // when refused
  };
  // One version byte, then the length with its high byte first: 4096 becomes 10 00 in hexadecimal
  // and 11 becomes 00 0b.
  auto header = [](std::uint8_t version, std::size_t len) {
    return std::string{static_cast<char>(version), static_cast<char>(len >> 8), static_cast<char>(len & 0xff)};
  };
  const std::string longest(4096, 'u');
  // The first case declares 11 bytes but is followed by 12, so the final "o" must stay out of the
  // URL. 4096 is the longest length accepted. The case of 20 declared bytes has only 5 and ends
  // early.
  const std::vector<Case> cases = {
      {header(1, 11) + "a.example.io", "a.example.i", ""},
      {header(1, 4096) + longest, longest, ""},
      {header(2, 11) + "a.example.i", "", "Unsupported frame version"},
      {header(1, 0), "", "Tunnel URL is empty"},
      {header(1, 4097) + longest + "u", "", "Tunnel URL exceeds maximum length"},
      {header(1, 20) + "short", "", "EOF"},
      {std::string("\x01", 1), "", "EOF"},
  };
  for (const auto& c : cases) {
    auto in = std::make_shared<Pipe>();
    in->data = c.bytes;
    in->finished = true;
    auto s = std::make_shared<MemoryStream>(io.get_executor(), in, std::make_shared<Pipe>());
    auto f = asio::co_spawn(io, readFrameHeader(s), asio::use_future);
    io.restart();
    io.run();
    if (c.error.empty()) {
      EXPECT_EQ(f.get(), c.url);
    } else {
      EXPECT_EQ(failureOf(f), c.error);
    }
  }
  // The literal is split because "\x02ab" would be read as one long hexadecimal escape. The 5
  // covers three header bytes and the two letters, and keeps the zero byte.
  EXPECT_EQ(encodeFrameHeader("ab"), std::string("\x01\x00\x02" "ab", 5));
}

TEST(EnvelopeTest, EncodingFollowsOmissionRules) {
  struct Case {
    Envelope envelope;
    std::string json;
  };
  // An empty request id and a missing payload leave out their keys. Empty client fields, a false
  // fatal and an empty code vanish too, while the register request keeps its empty credential.
  const std::vector<Case> cases = {
      {newEnvelope("ping", pingRequestId(1)), R"({"type":"ping","request_id":"ping_1"})"},
      {newEnvelope("pong", ""), R"({"type":"pong"})"},
      {newEnvelope("tunnel_register", registerRequestId("k"), TunnelRegisterRequest{"otp1", "", ""}),
       R"({"type":"tunnel_register","request_id":"reg_k","payload":{"otp":"otp1","credential":""}})"},
      {newEnvelope("connect", kConnectRequestId, ConnectRequest{1, "key", "1.3.1", "linux"}),
       R"({"type":"connect","request_id":"1","payload":{"protocol_version":1,"credential":"key","client_version":"1.3.1","client_os":"linux"}})"},
      {newEnvelope("connect", kConnectRequestId, ConnectRequest{1, "key", "", ""}),
       R"({"type":"connect","request_id":"1","payload":{"protocol_version":1,"credential":"key"}})"},
      {newEnvelope("tunnel_rejected", "", TunnelRejectedResponse{"u", "nope", "", false, "", ""}),
       R"({"type":"tunnel_rejected","payload":{"tunnel_url":"u","error":"nope"}})"},
      {newEnvelope("tunnel_status", "", TunnelStatusMessage{"u", "issuing_cert", {{"b", "2"}, {"a", "1"}}}),
       R"({"type":"tunnel_status","payload":{"tunnel_url":"u","status":"issuing_cert","detail":{"a":"1","b":"2"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeEnvelope(c.envelope), c.json);
}

TEST(EnvelopeTest, DecodingPayloads) {
  auto env = decodeEnvelope(R"({"type":"tunnel_rejected","request_id":"reg_x","payload":{"error":"bad"}})");
  EXPECT_EQ(tunnelKeyFromRequestId(env.requestId), "x");
  // The payload has only "error"; the other members keep their defaults, so fatal is false.
  auto rej = decodePayload<TunnelRejectedResponse>(env);
  EXPECT_FALSE(rej.fatal);
  EXPECT_EQ(rej.error, "bad");
  EXPECT_TRUE(decodePayload<TunnelRejectedResponse>(decodeEnvelope(
                  R"({"type":"tunnel_rejected","payload":{"error":"bad","fatal":true}})"))
                  .fatal);

  auto fc = decodePayload<TunnelForceCloseMessage>(
      decodeEnvelope(R"({"type":"tunnel_force_close","payload":{"tunnel_url":"U","reason":"r","code":""}})"));
  // The code is present but empty, and that falls back just as a missing one would.
  EXPECT_EQ(fc.effectiveCode(), "force_closed");
  EXPECT_EQ(fc.tunnelUrl, "U");

  // The payload keeps its bytes; unknown keys are ignored.
  auto raw = decodeEnvelope(R"({"type":"x","extra":1,"payload": {"tunnel_url" : "a"} })");
  EXPECT_EQ(raw.payload, R"({"tunnel_url" : "a"})");
  EXPECT_EQ(tunnelKeyFromRequestId("plain"), "plain");

  // A missing payload has its own error kind, so callers can tell it from a payload that does not
  // fit.
  try {
    decodePayload<ConnectResponse>(decodeEnvelope(R"({"type":"connected"})"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, kNoPayload));
    EXPECT_STREQ(e.what(), "Envelope has no payload");
  }
  // A number where a string belongs is refused, not converted to "5".
  EXPECT_THROW(decodePayload<ConnectResponse>(decodeEnvelope(R"({"type":"x","payload":{"status":5}})")), Error);
}

}  // namespace
}  // namespace wendrift::tunnel::wire
