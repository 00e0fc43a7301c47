#pragma once
// The control stream: each frame is a u32 big-endian length (at most 64 KiB)
// and one JSON envelope. Frames from concurrent senders never interleave.

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "modules/tunnel/transport/transport.hpp"
#include "base/async_mutex.hpp"
#include "modules/tunnel/wire/envelope.hpp"

namespace wendrift::tunnel::wire {

inline constexpr std::size_t kMaxControlMessage = 65536;
inline constexpr Sentinel kMessageTooLarge{"Control message exceeds maximum size"};

// The envelope length that a frame's first four bytes announce; throws
// kMessageTooLarge past the limit.
std::uint32_t controlFrameLength(std::span<const std::uint8_t, 4> prefix);

class ControlCodec {
 public:
  explicit ControlCodec(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  // Stream errors are thrown unchanged as boost::system::system_error.
  Task<void> send(Envelope e);
  Task<Envelope> receive();
  void close() { stream_->close(); }
  Stream& stream() const { return *stream_; }

 private:
  std::shared_ptr<Stream> stream_;
  async::AsyncMutex writeLock_;
  async::AsyncMutex readLock_;
};

}  // namespace wendrift::tunnel::wire
