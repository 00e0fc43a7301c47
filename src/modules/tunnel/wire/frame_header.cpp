/*
 * Reads and writes the header at the start of a data stream. The reader takes three fixed bytes,
 * validates them, then takes exactly the announced number of URL bytes, which leaves the stream at
 * the first byte after the header.
 */
#include "modules/tunnel/wire/frame_header.hpp"

#include <array>

#include "modules/tunnel/wire/stream_io.hpp"

namespace wendrift::tunnel::wire {

namespace asio = boost::asio;

std::size_t frameUrlLength(std::span<const std::uint8_t, kFrameHeadSize> head) {
  if (head[0] != kFrameVersion) throw Error(kUnsupportedFrameVersion);
  // Bytes 01 2C give 1 * 256 + 44 = 300. Two bytes can announce up to 65535, hence the limit check
  // below.
  std::size_t len = (std::size_t{head[1]} << 8) | head[2];
  if (len == 0) throw Error(kTunnelUrlEmpty);
  if (len > kMaxTunnelUrl) throw Error(kTunnelUrlTooLong);
  return len;
}

Task<std::string> readFrameHeader(std::shared_ptr<Stream> stream) {
  std::array<std::uint8_t, kFrameHeadSize> head{};
  co_await readExactly(stream, asio::buffer(head));
  std::string url(frameUrlLength(head), '\0');
  co_await readExactly(stream, asio::buffer(url));
  co_return url;
}

std::string encodeFrameHeader(const std::string& url) {
  if (url.empty()) throw Error(kTunnelUrlEmpty);
  if (url.size() > kMaxTunnelUrl) throw Error(kTunnelUrlTooLong);
  std::string out;
  out.push_back(static_cast<char>(kFrameVersion));
  // The size is at most 4096 here, so two bytes hold it without loss.
  out.push_back(static_cast<char>(url.size() >> 8));
  out.push_back(static_cast<char>(url.size() & 0xff));
  return out + url;
}

}  // namespace wendrift::tunnel::wire
