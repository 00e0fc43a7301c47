/*
 * Carries envelopes over a stream as length-prefixed JSON text. Sending encodes and checks the
 * size before the first write, so a rejected envelope leaves no bytes on the stream. Reading and
 * writing use separate locks, so a pending receive does not hold up a send.
 */
#include "modules/tunnel/wire/control_codec.hpp"

#include <array>

#include "modules/tunnel/wire/stream_io.hpp"

namespace wendrift::tunnel::wire {

namespace asio = boost::asio;

Task<void> ControlCodec::send(Envelope e) {
  std::string text;
  try {
    text = encodeEnvelope(e);
  } catch (const std::exception& err) {
    throw Error::wrap("Marshal envelope", err);
  }
  if (text.size() > kMaxControlMessage) throw Error(kMessageTooLarge);
  std::array<std::uint8_t, 4> len{static_cast<std::uint8_t>(text.size() >> 24),
                                  static_cast<std::uint8_t>(text.size() >> 16),
                                  static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())};
  // Held across both writes: another sender's bytes between prefix and body would break the
  // framing.
  auto guard = co_await writeLock_.lock();
  co_await writeAll(stream_, asio::buffer(len));
  co_await writeAll(stream_, asio::buffer(text));
}

std::uint32_t controlFrameLength(std::span<const std::uint8_t, 4> prefix) {
  std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                    (std::uint32_t{prefix[2]} << 8) | prefix[3];
  // Checked before receive allocates the body; 00 01 00 00 announces exactly 65536 and still
  // passes.
  if (n > kMaxControlMessage) throw Error(kMessageTooLarge);
  return n;
}

Task<Envelope> ControlCodec::receive() {
  auto guard = co_await readLock_.lock();
  std::array<std::uint8_t, 4> len{};
  co_await readExactly(stream_, asio::buffer(len));
  std::uint32_t n = controlFrameLength(len);
  std::string text(n, '\0');
  // A zero length skips the read, and decodeEnvelope then throws on the empty text.
  if (n) co_await readExactly(stream_, asio::buffer(text));
  co_return decodeEnvelope(text);
}

}  // namespace wendrift::tunnel::wire
