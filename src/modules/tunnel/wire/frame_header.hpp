#pragma once
// The header that starts every data stream: version 1, a u16 big-endian
// length (1..4096) and the tunnel URL as registered.

#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::wire {

inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::size_t kMaxTunnelUrl = 4096;
inline constexpr Sentinel kUnsupportedFrameVersion{"Unsupported frame version"};
inline constexpr Sentinel kTunnelUrlEmpty{"Tunnel URL is empty"};
inline constexpr Sentinel kTunnelUrlTooLong{"Tunnel URL exceeds maximum length"};

inline constexpr std::size_t kFrameHeadSize = 3;

// The URL length that the header's first bytes announce; throws the
// header's errors.
std::size_t frameUrlLength(std::span<const std::uint8_t, kFrameHeadSize> head);
// Stream errors are thrown unchanged as boost::system::system_error.
Task<std::string> readFrameHeader(std::shared_ptr<Stream> stream);
// The header bytes for url (the edge's side); throws on an invalid length.
std::string encodeFrameHeader(const std::string& url);

}  // namespace wendrift::tunnel::wire
