#pragma once
// Where a connection's packets go: its own UDP socket on the client, a
// shared one on a server.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace wendrift::tunnel::quic {

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Sends len bytes made of packets of segment bytes each (the last may be
  // shorter), all with the ECN codepoint ecn. False when the socket would
  // block; nothing was sent then.
  virtual bool send(const std::uint8_t* data, std::size_t len, std::size_t segment, std::uint8_t ecn) = 0;
  // How many packets one send may carry.
  virtual std::size_t maxBatch() const = 0;
  // Calls fn on the connection's serial executor once the socket can take more.
  virtual void waitWritable(std::function<void()> fn) = 0;
  // The connection is over: stop delivering its datagrams.
  virtual void shutdown() = 0;
};

}  // namespace wendrift::tunnel::quic
